#pragma once
// The `sys` operation table: time, exit, signals and the process's
// arguments. Tests fill the clock slots from a FakeClock.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/channel.h"
#include "lib/core/clock.h"
#include "lib/inventory/inventory.h"

namespace tq::warden::provider::sys {

struct Table {
  // The clock behind Now, Sleep and After, for tickers and boundaries.
  std::function<core::Clock&()> Clock;
  std::function<core::TimePoint()> Now;
  std::function<void(core::Duration)> Sleep;
  std::function<core::Notification(core::Duration)> After;
  // Ends the process with a status, without clean-up.
  std::function<void(int)> Exit;
  // Calls `handler` with each of `signals` as it arrives, on the one thread
  // that receives the program's signals: it must be quick and must not
  // wait (post, fire, or end the process).
  std::function<void(std::function<void(int)> handler, std::vector<int> signals)> Notify;
  std::function<std::vector<std::string>()> Args;
  // The machine's network interfaces.
  std::function<core::Result<std::vector<inventory::NetInterface>>()> NetInterfaces;

  static Table Default();
  // The default table with its time slots served by `clock`.
  static Table WithClock(core::Clock& clock);
};

// Blocks the signals the program handles in the calling thread, so that
// every thread created afterwards inherits the mask and only the signal
// task receives them. Call first thing in main.
void BlockHandledSignals();
// Remembers the process's arguments for the Args slot (call from main).
void SetArgs(int argc, char** argv);

}  // namespace tq::warden::provider::sys

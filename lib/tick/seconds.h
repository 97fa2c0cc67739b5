#pragma once
// One source of whole-second ticks for every ticker of the program.
//
// A ticker that woke its own thread every second would wake the program
// once a second per ticker; with one source, an idle program wakes once a
// second in all, and a ticker's consumer only when its own tick is due.
// The program's source is the supervisor's loop (LoopSeconds); tools and
// tests without a loop tick on a clock (ClockSeconds).
//
// Threads: Subscribe and Unsubscribe from any thread, never from a tick
// function (which runs on the source's thread, with the subscribers locked:
// it must be quick, e.g. a TrySend). Once Unsubscribe returns, its function
// does not run any more.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "lib/core/clock.h"
#include "lib/rt/loop.h"
#include "lib/tick/ts.h"

namespace tq::tick {

class Seconds {
 public:
  using Tick = std::function<void(Ts second)>;
  virtual ~Seconds() = default;
  // `fn` runs on every whole second from the next one on; the id ends it.
  virtual std::uint64_t Subscribe(Tick fn) = 0;
  virtual void Unsubscribe(std::uint64_t id) = 0;
};

// What both sources share: the subscribers and their fan-out.
class SecondsFanOut : public Seconds {
 public:
  std::uint64_t Subscribe(Tick fn) override;
  void Unsubscribe(std::uint64_t id) override;

 protected:
  void tick(Ts second);

 private:
  std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Tick> subscribers_;
};

// The whole seconds of an event loop (one EverySecond timer, shared with
// everything else the loop does on whole seconds). Made before the loop
// runs, or on its thread; dropped after it stopped running.
class LoopSeconds final : public SecondsFanOut {
 public:
  explicit LoopSeconds(rt::Loop& loop);

 private:
  rt::Timer timer_;
};

// The whole seconds of a clock, ticked by a thread of its own (joined when
// the source goes).
class ClockSeconds final : public SecondsFanOut {
 public:
  explicit ClockSeconds(core::Clock& clock);
  ~ClockSeconds() override;

 private:
  core::Notification stop_;
  std::jthread task_;
};

}  // namespace tq::tick

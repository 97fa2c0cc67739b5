#pragma once
// A base ticker shared by named subscribers, each receiving every n-th base
// tick (its period) from a one-tick queue that never waits for a slow reader.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/core/channel.h"
#include "lib/core/clock.h"
#include "lib/tick/tickers.h"

namespace tq::tick {

class PolyTicker;

class Subscriber {
 public:
  // The tick source; ticks are delivered only once this has been called.
  std::shared_ptr<core::Channel<core::TimePoint>> C();
  const std::string& Name() const { return name_; }
  // Every p-th base tick; offset -1 delivers the next base tick, 0 the one p
  // ticks later. p < 1 silences the subscriber until the next SetPeriod.
  void SetPeriod(int p, int offset);
  void Unsubscribe();

 private:
  friend class PolyTicker;
  Subscriber(PolyTicker* owner, std::string name);
  PolyTicker* owner_;
  std::string name_;
  std::shared_ptr<core::Channel<core::TimePoint>> ch_ = std::make_shared<core::Channel<core::TimePoint>>(1);
  bool started_ = false;
  bool closed_ = false;
  bool unsubscribed_ = false;
  int period_ = 1;
  int ticksToSkip_ = 0;
};

class PolyTicker {
 public:
  // offset < 0: start ticking one period from now; offset >= 0: align ticks to
  // `offset` past whole multiples of the period, with an immediate first tick.
  PolyTicker(core::Clock& clock, core::Duration period, core::Duration offset);
  ~PolyTicker();
  PolyTicker(const PolyTicker&) = delete;
  PolyTicker& operator=(const PolyTicker&) = delete;

  std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  void Stop();
  // Fires once the ticker is stopped and no subscriber remains.
  core::Notification Finished() const { return finish_; }

 private:
  friend class Subscriber;
  void run(core::Clock& clock, core::Duration period, core::Duration offset);
  void deliverLocked(core::TimePoint t);
  void closeAllLocked();
  void maybeFinishLocked();

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  core::Notification stop_;
  core::Notification finish_;
  bool stopped_ = false;
  std::jthread task_;
};

}  // namespace tq::tick

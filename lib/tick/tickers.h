#pragma once
// Tick sources. All keep at most one pending tick, so a consumer that falls
// behind gets one catch-up tick, never a burst. Every wait goes through the
// given clock.

#include <memory>
#include <thread>
#include <vector>

#include "lib/core/channel.h"
#include "lib/core/clock.h"
#include "lib/tick/seconds.h"
#include "lib/tick/ts.h"

namespace tq::tick {

using TickSource = std::shared_ptr<core::Channel<Ts>>;

// Fires at NextBoundary(now, d).
core::Notification ToBoundary(core::Clock& clock, core::Duration d);

// Waits for the end of each period in turn (periods that passed while the
// caller was busy are skipped). One timer at a time, all through the clock.
class Periods {
 public:
  Periods(core::Clock& clock, core::Duration period) : clock_(clock), period_(period), next_(clock.Now() + period) {}
  // The time the period ended, or false when `stop` fired first.
  bool Next(const core::Notification& stop, core::TimePoint* at);

 private:
  core::Clock& clock_;
  core::Duration period_;
  core::TimePoint next_;
};

// A wall-clock ticker: the time of every period's end, dropped when the
// previous one has not been taken.
class WallTicker {
 public:
  WallTicker(core::Clock& clock, core::Duration period);
  ~WallTicker() { Stop(); }
  WallTicker(const WallTicker&) = delete;
  WallTicker& operator=(const WallTicker&) = delete;
  std::shared_ptr<core::Channel<core::TimePoint>> C() const { return ch_; }
  void Stop();

 private:
  std::shared_ptr<core::Channel<core::TimePoint>> ch_;
  core::Notification stop_;
  std::jthread task_;
};

// The plain ticker: every period, as Ts.
class Ticker {
 public:
  Ticker(core::Clock& clock, core::Duration period);
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  TickSource C() const { return ch_; }
  void Stop();

 private:
  TickSource ch_;
  core::Notification quit_;
  std::jthread task_;
};

// One tick per period [k·I, (k+1)·I) of Unix time, at a second that depends
// only on the period and the salts, taken from the program's whole seconds.
// The second it is made in counts: a slot on it is delivered at once. A
// tick its consumer has not taken yet holds the next one back (delivered
// on the first second after it was taken), so a slow consumer gets one
// late tick, never a burst. The source closes when the ticker goes.
class RandomTicker {
 public:
  // The ticker may outlive `seconds` (it then ticks no more); not `clock`.
  RandomTicker(Seconds& seconds, core::Clock& clock, Ts interval, std::vector<std::uint32_t> salts);
  ~RandomTicker();
  RandomTicker(const RandomTicker&) = delete;
  RandomTicker& operator=(const RandomTicker&) = delete;
  TickSource C() const { return ch_; }

 private:
  // Hands over second `m` when it is the slot's or past it.
  void offer(Ts m);

  core::Clock& clock_;
  const Ts interval_;
  const std::vector<std::uint32_t> salts_;
  TickSource ch_ = std::make_shared<core::Channel<Ts>>(1);
  Ts next_ = 0;  // guarded by the source's lock once subscribed
  Seconds::Subscription subscription_;
};

}  // namespace tq::tick

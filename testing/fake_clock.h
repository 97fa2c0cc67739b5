#pragma once
// A clock that only moves when the test says so. Advance(d) moves the time
// and fires every timer that has become due, so sleepers and tickers wake in
// microseconds of real time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "lib/core/clock.h"

namespace tq::testing {

class FakeClock final : public core::Clock {
 public:
  explicit FakeClock(core::TimePoint start = core::TimePoint(std::chrono::seconds(1'700'000'000)));

  core::TimePoint Now() override;
  core::Notification After(core::Duration d) override;

  void Advance(core::Duration d);
  void Set(core::TimePoint t);
  // Timers still wanted by someone and not yet fired.
  size_t PendingTimers();
  // Waits (real time, at most `limit`) until at least `n` timers are
  // pending: a background task has reached its wait. False on time-out.
  bool AwaitTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Timer {
    core::TimePoint due;
    core::Notification::Weak signal;
  };
  void fireDueLocked(std::vector<core::Notification::Weak>& out);
  size_t pendingLocked();

  std::mutex mu_;
  std::condition_variable added_;
  core::TimePoint now_;
  std::vector<Timer> timers_;
};

}  // namespace tq::testing

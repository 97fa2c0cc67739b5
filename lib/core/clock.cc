#include "lib/core/clock.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tq::core {
namespace {

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

  Notification After(Duration d) override {
    Notification s;
    if (d <= Duration::zero()) {
      s.Fire();
      return s;
    }
    auto due = std::chrono::steady_clock::now() + d;
    std::lock_guard lock(mu_);
    if (!started_) {
      // Detached on purpose: it serves timers until the process ends and
      // must not be joined during static destruction.
      std::thread([this] { serve(); }).detach();
      started_ = true;
    }
    // The server sleeps until its earliest timer; a later one does not need
    // to wake it (an idle daemon's tickers would otherwise wake it twice per
    // tick).
    const bool earliest = timers_.empty() || due < timers_.top().due;
    timers_.push({due, Notification::Weak(s)});
    if (earliest) cv_.notify_one();
    return s;
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    Notification::Weak signal;
    bool operator>(const Timer& o) const { return due > o.due; }
  };

  void serve() {
    std::unique_lock lock(mu_);
    while (true) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = timers_.top().due;
      if (std::chrono::steady_clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      Timer t = timers_.top();
      timers_.pop();
      lock.unlock();
      t.signal.Fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  bool started_ = false;
};

}  // namespace

Clock& SystemClock() {
  static auto* clock = new SystemClockImpl;  // never destroyed: timers may fire during exit
  return *clock;
}

}  // namespace tq::core

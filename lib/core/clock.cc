#include "lib/core/clock.h"

#include <chrono>

namespace tq::core {
namespace {

// The wall clock. Its timers are notifications with a deadline: whoever
// waits for one wakes at its deadline by itself, so no thread serves them.
class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

  Notification After(Duration d) override {
    if (d <= Duration::zero()) {
      Notification s;
      s.Fire();
      return s;
    }
    return Notification::At(std::chrono::steady_clock::now() + d);
  }
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;  // holds nothing: safe to use until the end
  return clock;
}

}  // namespace tq::core

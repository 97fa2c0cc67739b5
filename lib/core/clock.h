#pragma once
// The clock seam. Everything that waits or reads the time takes a Clock, so
// tests drive time with testing/FakeClock instead of sleeping.

#include "lib/core/notification.h"
#include "lib/core/time.h"

namespace tq::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // A signal that fires once `d` has passed (at once when d <= 0).
  virtual Notification After(Duration d) = 0;

  void Sleep(Duration d) { After(d).Wait(); }
};

// The wall clock; its timers need no thread (see Notification::At).
Clock& SystemClock();

}  // namespace tq::core

#pragma once
// A one-shot event: fired once (later Fire calls do nothing), waited on by any
// number of tasks. Copies share the same event. A timer is a notification
// with a deadline: it counts as fired from then on, and whoever waits for it
// waits until then; no thread has to fire it.

#include <memory>
#include <mutex>
#include <vector>

#include "lib/core/time.h"
#include "lib/core/waitable.h"

namespace tq::core {

class Clock;

class Notification final : public Waitable {
 public:
  Notification();
  // A notification that fires by itself at `deadline` (or earlier, by Fire).
  static Notification At(std::chrono::steady_clock::time_point deadline);

  void Fire() const;
  bool Fired() const;
  void Wait() const;
  // Waits until fired or until `timeout` has passed on `clock`; true when fired.
  bool WaitFor(Clock& clock, Duration timeout) const;

  bool Ready() const override { return Fired(); }
  void Attach(Waker* waker) const override;
  void Detach(Waker* waker) const override;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const override;

  // A reference that does not keep the event alive (for timer queues).
  class Weak {
   public:
    explicit Weak(const Notification& s) : state_(s.state_) {}
    bool Expired() const { return state_.expired(); }
    // Fires the event if somebody still holds it.
    void Fire() const;

   private:
    std::weak_ptr<struct NotificationState> state_;
  };

 private:
  std::shared_ptr<struct NotificationState> state_;
};

}  // namespace tq::core

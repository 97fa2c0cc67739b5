/*
 * Implements one-shot signals, timers among them, and the wait for the first of several sources.
 * Copies of a Notification share one state block, so firing one fires them all. Firing sets a flag
 * and wakes both direct waiters and attached Wakers; a timer that expires sets no flag and is
 * recognised by comparing the steady clock with its deadline.
 */
#include "lib/core/notification.h"

#include <algorithm>
#include <condition_variable>

#include "lib/core/clock.h"

namespace tq::core {

struct NotificationState {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // a timer's
  std::vector<Waker*> wakers;

  // The caller holds `mu`.
  bool FiredLocked() const { return fired || (deadline && std::chrono::steady_clock::now() >= *deadline); }

  void Fire() {
    {
      std::lock_guard lock(mu);
      // Only the first call wakes anyone.
      if (fired) return;
      fired = true;
      // Poke under the lock: a waiter detaches (taking this lock) before its
      // Waker goes away, so no poke can reach a dead Waker.
      for (Waker* w : wakers) w->Poke();
    }
    cv.notify_all();
  }
};

Notification::Notification() : state_(std::make_shared<NotificationState>()) {}

Notification Notification::At(std::chrono::steady_clock::time_point deadline) {
  Notification n;
  n.state_->deadline = deadline;
  return n;
}

std::optional<std::chrono::steady_clock::time_point> Notification::Deadline() const {
  std::lock_guard lock(state_->mu);
  // A fired signal is ready already and needs no time limit.
  if (state_->fired) return std::nullopt;
  return state_->deadline;
}

void Notification::Fire() const { state_->Fire(); }

bool Notification::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->FiredLocked();
}

void Notification::Wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->deadline) {
    // Returns on firing or at the deadline, whichever comes first; the result is not needed, since
    // both count as fired.
    state_->cv.wait_until(lock, *state_->deadline, [this] { return state_->fired; });
  } else {
    state_->cv.wait(lock, [this] { return state_->fired; });
  }
}

bool Notification::WaitFor(Clock& clock, Duration timeout) const {
  if (Fired()) return true;
  Notification timer = clock.After(timeout);
  WaitAny({this, &timer});
  // Asks the signal itself, not which source woke the wait, so a signal that fires just as the
  // timer ends still gives true.
  return Fired();
}

void Notification::Attach(Waker* waker) const {
  std::lock_guard lock(state_->mu);
  state_->wakers.push_back(waker);
}

void Notification::Detach(Waker* waker) const {
  std::lock_guard lock(state_->mu);
  auto& w = state_->wakers;
  w.erase(std::remove(w.begin(), w.end(), waker), w.end());
}

void Notification::Weak::Fire() const {
  // Does nothing once the last Notification sharing the state is gone.
  if (auto s = state_.lock()) s->Fire();
}

std::size_t WaitAny(std::initializer_list<const Waitable*> sources) {
  // Gives the lowest ready index, or sources.size() when none is ready. Order is therefore
  // priority, and callers need at least one source.
  auto firstReady = [&]() -> std::size_t {
    std::size_t i = 0;
    for (const Waitable* s : sources) {
      if (s->Ready()) return i;
      ++i;
    }
    return sources.size();
  };
  if (auto i = firstReady(); i < sources.size()) return i;
  // The earliest deadline among the sources: a timer is ready then, with
  // nobody to say so.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (const Waitable* s : sources) {
    if (auto d = s->Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  }
  Waker waker;
  // Attached before the sources are checked again, so one that became ready after the first check
  // is not missed.
  for (const Waitable* s : sources) s->Attach(&waker);
  std::size_t ready;
  while ((ready = firstReady()) == sources.size()) waker.Wait(deadline);
  // Every source must let go of the waker before it leaves the stack.
  for (const Waitable* s : sources) s->Detach(&waker);
  return ready;
}

}  // namespace tq::core

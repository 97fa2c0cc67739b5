#include "testing/fake_clock.h"

#include <algorithm>

namespace tq::testing {

FakeClock::FakeClock(core::TimePoint start) : now_(start) {}

core::TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

core::Notification FakeClock::After(core::Duration d) {
  core::Notification s;
  if (d <= core::Duration::zero()) {
    s.Fire();
    return s;
  }
  {
    std::lock_guard lock(mu_);
    timers_.push_back({now_ + d, core::Notification::Weak(s)});
  }
  added_.notify_all();
  return s;
}

void FakeClock::fireDueLocked(std::vector<core::Notification::Weak>& out) {
  std::stable_sort(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
  auto firstLater = std::find_if(timers_.begin(), timers_.end(), [this](const Timer& t) { return t.due > now_; });
  for (auto it = timers_.begin(); it != firstLater; ++it) out.push_back(it->signal);
  timers_.erase(timers_.begin(), firstLater);
}

void FakeClock::Advance(core::Duration d) {
  std::vector<core::Notification::Weak> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    fireDueLocked(due);
  }
  for (auto& s : due) s.Fire();
}

void FakeClock::Set(core::TimePoint t) {
  std::vector<core::Notification::Weak> due;
  {
    std::lock_guard lock(mu_);
    now_ = t;
    fireDueLocked(due);
  }
  for (auto& s : due) s.Fire();
}

size_t FakeClock::pendingLocked() {
  return static_cast<size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) { return !t.signal.Expired(); }));
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

bool FakeClock::AwaitTimers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return added_.wait_for(lock, limit, [&] { return pendingLocked() >= n; });
}

}  // namespace tq::testing

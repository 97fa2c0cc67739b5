/*
 * Shares one ticking thread among named subscribers. At each base tick the thread counts the
 * started ones down to their next delivery. The ticker's mutex guards the subscribers' fields too,
 * and they reach it through a plain pointer, so C, SetPeriod and Unsubscribe need a ticker that is
 * still alive. Stop ends the thread, which closes the channels but leaves the subscribers
 * registered.
 */
#include "lib/tick/polytick.h"

namespace tq::tick {

Subscriber::Subscriber(PolyTicker* owner, std::string name) : owner_(owner), name_(std::move(name)) {}

std::shared_ptr<core::Channel<core::TimePoint>> Subscriber::C() {
  std::lock_guard lock(owner_->mu_);
  started_ = true;
  return ch_;
}

void Subscriber::SetPeriod(int p, int offset) {
  std::lock_guard lock(owner_->mu_);
  bool changed;
  if (p < 1) {
    period_ = 0;
    ticksToSkip_ = -1;  // keeps decreasing: silent until the next SetPeriod
    changed = true;
  } else {
    changed = p != period_;
    period_ = p;
    // For p = 3, offset 0 skips 2 ticks and delivers the third, while offset 2 skips none. An
    // offset outside 0 to p - 1 also skips none.
    ticksToSkip_ = (offset >= 0 && offset < p) ? p - offset - 1 : 0;
  }
  if (changed && started_ && !closed_) {
    // A tick queued under the old period is removed and counts as one of those to skip: going from
    // 1 to 3 with offset 0 leaves 1 instead of 2.
    if (ch_->TryRecv() && ticksToSkip_ > 0) --ticksToSkip_;
  }
}

void Subscriber::Unsubscribe() {
  std::lock_guard lock(owner_->mu_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    auto it = owner_->subscribers_.find(name_);
    // After a resubscription the name belongs to the newer subscriber, which the old one must not
    // remove.
    if (it != owner_->subscribers_.end() && it->second.get() == this) owner_->subscribers_.erase(it);
  }
  if (!closed_) {
    closed_ = true;
    ch_->Close();
  }
  owner_->maybeFinishLocked();
}

PolyTicker::PolyTicker(core::Clock& clock, core::Duration period, core::Duration offset) {
  task_ = std::jthread([this, &clock, period, offset] { run(clock, period, offset); });
}

PolyTicker::~PolyTicker() {
  Stop();
  if (task_.joinable()) task_.join();
}

void PolyTicker::run(core::Clock& clock, core::Duration period, core::Duration offset) {
  if (offset >= core::Duration::zero()) {
    auto r = core::Duration(clock.Now().time_since_epoch().count() % period.count());
    // With a period of 10 s and an offset of 3 s, a clock 1 s past a multiple waits 2 s, and one 7
    // s past it waits 6 s.
    core::Duration wait = r < offset ? offset - r : r > offset ? period + offset - r : core::Duration::zero();
    auto timer = clock.After(wait);
    if (core::WaitAny({&stop_, &timer}) == 0) {
      std::lock_guard lock(mu_);
      closeAllLocked();
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      closeAllLocked();
      return;
    }
  }
  Periods base(clock, period);
  bool first = true;
  while (true) {
    if (first && offset >= core::Duration::zero()) {
      first = false;
      std::lock_guard lock(mu_);
      // Leaving the loop releases this lock before the one after it is taken; holding both would
      // deadlock.
      if (stopped_) break;
      deliverLocked(clock.Now());
      continue;
    }
    core::TimePoint t;
    if (!base.Next(stop_, &t)) break;
    std::lock_guard lock(mu_);
    deliverLocked(t);
  }
  std::lock_guard lock(mu_);
  closeAllLocked();
}

void PolyTicker::deliverLocked(core::TimePoint t) {
  for (auto& [name, sub] : subscribers_) {
    if (!sub->started_ || sub->closed_) continue;
    if (sub->ticksToSkip_ != 0) {
      --sub->ticksToSkip_;
      continue;
    }
    sub->ticksToSkip_ = sub->period_ - 1;
    (void)sub->ch_->TryRecv();  // an older tick still waiting is dropped
    sub->ch_->TrySend(t);
  }
}

void PolyTicker::closeAllLocked() {
  for (auto& [name, sub] : subscribers_) {
    if (!sub->closed_) {
      sub->closed_ = true;
      sub->ch_->Close();
    }
  }
}

void PolyTicker::maybeFinishLocked() {
  if (stopped_ && subscribers_.empty()) finish_.Fire();
}

std::shared_ptr<Subscriber> PolyTicker::Subscribe(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = subscribers_.find(name); it != subscribers_.end()) {
    auto& old = it->second;
    if (!old->closed_) {
      old->closed_ = true;
      old->ch_->Close();
    }
    old->unsubscribed_ = true;
  }
  auto sub = std::shared_ptr<Subscriber>(new Subscriber(this, name));
  // The thread may have ended already, and then nothing else would close this channel for its
  // reader.
  if (stopped_) {
    sub->closed_ = true;
    sub->ch_->Close();
  }
  subscribers_[name] = sub;
  return sub;
}

void PolyTicker::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_.Fire();
  maybeFinishLocked();
}

}  // namespace tq::tick

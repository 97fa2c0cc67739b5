/*
 * Calls the subscribed functions once per whole second, driven by a loop's timer or by a thread on
 * a clock. Subscriptions point weakly at the shared hub, so they do not keep it alive.
 */
#include "lib/tick/seconds.h"

#include "lib/tick/tickers.h"

namespace tq::tick {

struct Seconds::Subscription::hub {
  std::mutex mu;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Tick> subscribers;
};

Seconds::Subscription& Seconds::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    End();
    hub_ = std::move(other.hub_);
    id_ = other.id_;
  }
  return *this;
}

void Seconds::Subscription::End() {
  // With the source gone there is nothing to erase. Otherwise the lock waits out a tick in
  // progress, and h keeps the hub alive until the mutex is released.
  if (auto h = hub_.lock()) {
    std::lock_guard lock(h->mu);
    h->subscribers.erase(id_);
  }
  hub_.reset();
}

Seconds::Seconds() : hub_(std::make_shared<Subscription::hub>()) {}

Seconds::Subscription Seconds::Subscribe(Tick fn) {
  std::lock_guard lock(hub_->mu);
  const std::uint64_t id = hub_->nextId++;
  hub_->subscribers.emplace(id, std::move(fn));
  return Subscription(hub_, id);
}

void Seconds::tick(Ts second) {
  std::lock_guard lock(hub_->mu);
  for (auto& [id, fn] : hub_->subscribers) fn(second);
}

LoopSeconds::LoopSeconds(rt::Loop& loop)
    : timer_(loop.EverySecond([this](core::TimePoint second) { tick(core::TsFromTime(second)); })) {}

ClockSeconds::ClockSeconds(core::Clock& clock) {
  task_ = std::jthread([this, &clock, stop = stop_] {
    auto boundary = ToBoundary(clock, std::chrono::seconds(1));
    if (core::WaitAny({&stop, &boundary}) == 0) return;
    // Periods first reports one period after it is made, so the boundary itself is ticked here.
    tick(core::TsFromTime(clock.Now()));
    Periods seconds(clock, std::chrono::seconds(1));
    core::TimePoint at;
    while (seconds.Next(stop, &at)) tick(core::TsFromTime(at));
  });
}

ClockSeconds::~ClockSeconds() {
  // The thread watches stop_, not the jthread's own token, so without this the join would not
  // return.
  stop_.Fire();
  if (task_.joinable()) task_.join();
}

}  // namespace tq::tick

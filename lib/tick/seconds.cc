#include "lib/tick/seconds.h"

#include "lib/tick/tickers.h"

namespace tq::tick {

std::uint64_t SecondsFanOut::Subscribe(Tick fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  subscribers_.emplace(id, std::move(fn));
  return id;
}

void SecondsFanOut::Unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

void SecondsFanOut::tick(Ts second) {
  std::lock_guard lock(mu_);
  for (auto& [id, fn] : subscribers_) fn(second);
}

LoopSeconds::LoopSeconds(rt::Loop& loop)
    : timer_(loop.EverySecond([this](core::TimePoint second) { tick(core::TsFromTime(second)); })) {}

ClockSeconds::ClockSeconds(core::Clock& clock) {
  task_ = std::jthread([this, &clock, stop = stop_] {
    auto boundary = ToBoundary(clock, std::chrono::seconds(1));
    if (core::WaitAny({&stop, &boundary}) == 0) return;
    tick(core::TsFromTime(clock.Now()));
    Periods seconds(clock, std::chrono::seconds(1));
    core::TimePoint at;
    while (seconds.Next(stop, &at)) tick(core::TsFromTime(at));
  });
}

ClockSeconds::~ClockSeconds() {
  stop_.Fire();
  if (task_.joinable()) task_.join();
}

}  // namespace tq::tick

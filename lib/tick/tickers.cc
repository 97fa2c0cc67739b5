#include "lib/tick/tickers.h"

namespace tq::tick {

core::Notification ToBoundary(core::Clock& clock, core::Duration d) {
  auto now = clock.Now();
  return clock.After(NextBoundary(now, d) - now);
}

bool Periods::Next(const core::Notification& stop, core::TimePoint* at) {
  auto timer = clock_.After(next_ - clock_.Now());
  if (core::WaitAny({&stop, &timer}) == 0) return false;
  *at = clock_.Now();
  next_ += period_;
  while (next_ <= *at) next_ += period_;  // missed periods are skipped, not caught up
  return true;
}

WallTicker::WallTicker(core::Clock& clock, core::Duration period)
    : ch_(std::make_shared<core::Channel<core::TimePoint>>(1)) {
  task_ = std::jthread([&clock, period, ch = ch_, stop = stop_] {
    Periods periods(clock, period);
    core::TimePoint t;
    while (periods.Next(stop, &t)) ch->TrySend(t);
  });
}

void WallTicker::Stop() {
  stop_.Fire();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

Ticker::Ticker(core::Clock& clock, core::Duration period) : ch_(std::make_shared<core::Channel<Ts>>(1)) {
  task_ = std::jthread([&clock, period, ch = ch_, quit = quit_] {
    Periods periods(clock, period);
    core::TimePoint t;
    while (periods.Next(quit, &t)) ch->TrySend(core::TsFromTime(t));
  });
}

void Ticker::Stop() {
  quit_.Fire();
  if (task_.joinable()) task_.join();
}

RandomTicker::RandomTicker(Seconds& seconds, core::Clock& clock, Ts interval, std::vector<std::uint32_t> salts)
    : clock_(clock), interval_(interval), salts_(std::move(salts)) {
  const Ts now = core::TsFromTime(clock_.Now());
  next_ = RandomlyWithin(now, interval_, salts_);
  if (next_ < now) next_ = RandomlyWithin(Ceil(now, interval_), interval_, salts_);
  // The second the ticker starts in is a second of the period too: a slot
  // on it is kept, not moved to the next period. (Tickers are usually
  // started on a period's boundary, all hosts of a fleet at once after a
  // restart.)
  offer(now);
  subscription_ = seconds.Subscribe([this](Ts second) { offer(second); });
}

RandomTicker::~RandomTicker() {
  subscription_.End();
  ch_->Close();
}

void RandomTicker::offer(Ts m) {
  if (m < next_) return;
  if (ch_->TrySend(m) != core::ChannelStatus::kOk) return;  // the last one not taken yet
  // The next period strictly after the hand-over: rounding up a time that
  // sits exactly on a boundary would pick the current period again and
  // tick every second until it ends.
  next_ = RandomlyWithin(Floor(core::TsFromTime(clock_.Now()), interval_) + interval_, interval_, salts_);
}

}  // namespace tq::tick

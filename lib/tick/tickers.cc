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

TickSource RandomTick(core::Clock& clock, Ts interval, std::vector<std::uint32_t> salts, core::Notification stop) {
  auto ch = std::make_shared<core::Channel<Ts>>(1);
  std::thread([&clock, interval, salts = std::move(salts), ch, stop] {
    Ts now = core::TsFromTime(clock.Now());
    Ts next = RandomlyWithin(now, interval, salts);
    if (next < now) next = RandomlyWithin(Ceil(now, interval), interval, salts);
    // Hands over second m when it is the slot's or past it; false once the
    // ticker is to end.
    auto offer = [&](Ts m) {
      if (m < next) return true;
      if (ch->SendOr(m, stop) != core::ChannelStatus::kOk) return false;
      // The next period strictly after the hand-over: rounding up a time
      // that sits exactly on a boundary would pick the current period again
      // and tick every second until it ends.
      next = RandomlyWithin(Floor(core::TsFromTime(clock.Now()), interval) + interval, interval, salts);
      return true;
    };
    // The second the ticker starts in and the whole second it waits for
    // are seconds of the period too: a slot on either is kept, not moved to
    // the next second or the next period. (Tickers are usually started on
    // a period's boundary, all hosts of a fleet at once after a restart.)
    if (!offer(now)) return ch->Close();
    auto boundary = ToBoundary(clock, std::chrono::seconds(1));
    if (core::WaitAny({&stop, &boundary}) == 0) return ch->Close();
    if (!offer(core::TsFromTime(clock.Now()))) return ch->Close();
    Periods seconds(clock, std::chrono::seconds(1));
    while (true) {
      core::TimePoint t;
      if (!seconds.Next(stop, &t)) return ch->Close();
      if (!offer(core::TsFromTime(t))) return ch->Close();
    }
  }).detach();
  return ch;
}

}  // namespace tq::tick

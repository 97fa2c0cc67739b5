/*
 * Sends the shared check-in state once from Init, then again on each tick the timed task takes.
 * Starting that task runs start() on a helper thread, which waits for an interval boundary and
 * returns the ticker's source. Later starts reuse the ticker without waiting.
 */
#include "warden/service/checkin/checkin_service.h"

#include <fmt/format.h>

#include "lib/ident/ident.h"
#include "lib/log/log.h"

namespace tq::warden::service {

CheckinService::CheckinService(std::uint64_t hostID, config::CheckinConfig& cfg, checkin::Checkin& state,
                               apiclient::EventsService& events, core::Clock& clock, tick::Seconds& seconds,
                               rt::Threads& threads)
    : hostID_(hostID), cfg_(cfg), state_(state), events_(events), clock_(clock), seconds_(seconds) {
  // The callbacks use this object's members; timed_ is declared last, so it is destroyed first and
  // stops the task before ticker_ goes.
  timed_ = std::make_unique<TsTimed>(
      threads, "checkin", [this](core::Notification quit) { return start(quit); },
      [] { log::Debug("checkin service stopped"); }, [this](core::Ts) { state_.Send(hostID_); }, cfg.RobustRunOpts());
}

void CheckinService::Init() {
  log::Debug("initializing checkin service");
  state_.Update("Started", "OK", "");
  state_.Send(hostID_);
}

void CheckinService::SendStartupEvent() {
  checkin::SendStartupEvent(events_, clock_, hostID_, cfg_.AppName(), cfg_.Version());
}

tick::TickSource CheckinService::start(core::Notification quit) {
  log::Debug("starting checkin service");
  auto salt = static_cast<std::uint32_t>(ident::IDFromString(fmt::format("{}:{}", cfg_.APIToken(), hostID_)));
  if (!ticker_) {
    auto boundary = tick::ToBoundary(clock_, cfg_.CheckinInterval());
    // Index 0 is quit: no ticker is kept, so a later start waits for a boundary again.
    if (core::WaitAny({&quit, &boundary}) == 0) return nullptr;
    // Whole seconds only: 500ms truncates to 0 and is raised to 1 below.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cfg_.CheckinInterval()).count();
    ticker_ = std::make_unique<tick::RandomTicker>(
        seconds_, clock_, static_cast<core::Ts>(std::max<std::int64_t>(seconds, 1)), std::vector<std::uint32_t>{salt});
  }
  return ticker_->C();
}

}  // namespace tq::warden::service

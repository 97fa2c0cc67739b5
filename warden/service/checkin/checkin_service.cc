#include "warden/service/checkin/checkin_service.h"

#include <fmt/format.h>

#include "lib/ident/ident.h"
#include "lib/log/log.h"
#include "warden/checkin/checkin.h"
#include "warden/provider/api/api.h"
#include "warden/provider/sys/sys.h"

namespace tq::warden::service {

using provider::sys::Sys;

CheckinService::CheckinService(std::uint64_t hostID, config::AppOptions& cfg) : hostID_(hostID), cfg_(cfg) {
  timed_ = std::make_unique<TsTimed>([this](core::Notification quit) { return start(quit); },
                                     [] { log::Debug("checkin service stopped"); },
                                     [this](core::Ts) { checkin::Process().Send(hostID_); }, cfg.RobustRunOpts());
  checkin::Process().Setup(cfg.AppName(), cfg.Version(), cfg.BuildVersion(), provider::api::ProcessClient());
}

void CheckinService::Init() {
  log::Debug("initializing checkin service");
  checkin::Process().Update("Started", "OK", "");
  checkin::Process().Send(hostID_);
}

void CheckinService::SendStartupEvent() {
  if (auto* client = provider::api::ProcessClient())
    checkin::SendStartupEvent(*client, hostID_, cfg_.AppName(), cfg_.Version());
}

tick::TickSource CheckinService::start(core::Notification quit) {
  log::Debug("starting checkin service");
  auto salt = static_cast<std::uint32_t>(ident::IDFromString(fmt::format("{}:{}", cfg_.APIToken(), hostID_)));
  if (!ticker_) {
    auto boundary = tick::ToBoundary(Sys().Clock(), cfg_.CheckinInterval());
    if (core::WaitAny({&quit, &boundary}) == 0) return nullptr;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cfg_.CheckinInterval()).count();
    ticker_ = tick::RandomTick(Sys().Clock(), static_cast<core::Ts>(std::max<std::int64_t>(seconds, 1)), {salt});
  }
  return ticker_;
}

}  // namespace tq::warden::service

#pragma once
// The check-in service: one check-in at Init, then one per check-in interval
// at a second of the interval that depends on the token and the OS host.

#include <cstdint>
#include <memory>

#include "lib/tick/tickers.h"
#include "warden/config/app_options.h"
#include "warden/service/service.h"

namespace tq::warden::service {

class CheckinService final : public Service {
 public:
  CheckinService(std::uint64_t hostID, config::AppOptions& cfg);
  void Init() override;
  void Start() override { timed_->Start(); }
  void Stop() override { timed_->Stop(); }
  void Suspend() { timed_->Suspend(); }
  void Resume() { timed_->Resume(); }
  void SendStartupEvent();

 private:
  tick::TickSource start(core::Notification quit);

  std::uint64_t hostID_;
  config::AppOptions& cfg_;
  tick::TickSource ticker_;  // made once; a restarted service keeps its schedule
  std::unique_ptr<TsTimed> timed_;
};

}  // namespace tq::warden::service

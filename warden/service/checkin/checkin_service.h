#pragma once
// The check-in service: one check-in at Init, then one per check-in interval
// at a second of the interval that depends on the token and the OS host.

#include <cstdint>
#include <memory>

#include "lib/apiclient/client.h"
#include "lib/core/clock.h"
#include "lib/rt/threads.h"
#include "lib/tick/tickers.h"
#include "warden/checkin/checkin.h"
#include "warden/config/views.h"
#include "warden/service/service.h"

namespace tq::warden::service {

class CheckinService final : public Service {
 public:
  // `state` is the program's check-in state, which other components update.
  CheckinService(std::uint64_t hostID, config::CheckinConfig& cfg, checkin::Checkin& state,
                 apiclient::EventsService& events, core::Clock& clock, tick::Seconds& seconds, rt::Threads& threads);
  void Init() override;
  void Start() override { timed_->Start(); }
  void Stop() override { timed_->Stop(); }
  void Suspend() { timed_->Suspend(); }
  void Resume() { timed_->Resume(); }
  void SendStartupEvent();

 private:
  tick::TickSource start(core::Notification quit);

  std::uint64_t hostID_;
  config::CheckinConfig& cfg_;
  checkin::Checkin& state_;
  apiclient::EventsService& events_;
  core::Clock& clock_;
  tick::Seconds& seconds_;
  std::unique_ptr<tick::RandomTicker> ticker_;  // made once; a restarted service keeps its schedule
  std::unique_ptr<TsTimed> timed_;
};

}  // namespace tq::warden::service

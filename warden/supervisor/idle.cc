#include <mutex>

#include "lib/core/notification.h"
#include "lib/log/log.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::supervisor {
namespace {

class idleSupervisor final : public Supervisor {
 public:
  core::Status Start() override {
    log::Print("supervisor started");
    return core::Ok();
  }
  void Stop(bool serviceStop, std::string reason) override {
    std::lock_guard lock(mu_);
    if (stopped_.Fired()) return;
    report_ = {serviceStop, std::move(reason)};
    stopped_.Fire();
  }
  StopReport Wait() override {
    stopped_.Wait();
    std::lock_guard lock(mu_);
    return report_;
  }

 private:
  std::mutex mu_;
  core::Notification stopped_;
  StopReport report_;
};

}  // namespace

std::unique_ptr<Supervisor> NewIdleSupervisor() { return std::make_unique<idleSupervisor>(); }

}  // namespace tq::warden::supervisor

/*
 * Implements a supervisor that manages no agents: lookups find nothing, and what remains is to
 * keep Wait() blocked until Stop() or Failed() is called. Both fill in the report and fire the
 * notification under one mutex, so the first call decides the outcome and later ones change
 * nothing.
 */
#include <mutex>

#include "lib/core/notification.h"
#include "lib/log/log.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::supervisor {
namespace {

class idleSupervisor final : public Supervisor {
 public:
  core::Result<std::shared_ptr<InstanceSafe>> GetInstance(std::uint64_t, const std::string&) override {
    return core::Fail(ErrUnknownInstance);
  }
  std::uint64_t HostID() const override { return 0; }
  bool IsOsAgent(const std::string&) const override { return false; }
  core::Status Start() override {
    log::Print("supervisor started");
    return core::Ok();
  }
  void Stop(bool serviceStop, std::string reason) override {
    std::lock_guard lock(mu_);
    if (stopped_.Fired()) return;
    report_ = {serviceStop, std::move(reason), std::nullopt};
    stopped_.Fire();
  }
  void Failed(const std::string& what) override {
    std::lock_guard lock(mu_);
    if (stopped_.Fired()) return;
    report_.failure = "supervisor main loop failed: " + what;
    stopped_.Fire();
  }
  CyclePhase Phase() const override { return CyclePhase::kIdle; }
  std::map<InstanceID, std::shared_ptr<Instance>> Instances() const override { return {}; }
  StopReport Wait() override {
    // Waits before taking the mutex: Stop() and Failed() need it to fire, so waiting with it held
    // would never end.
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

SupervisorPtr NewIdleSupervisor() { return std::make_shared<idleSupervisor>(); }

}  // namespace tq::warden::supervisor

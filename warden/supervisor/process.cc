#include "warden/supervisor/process.h"

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "lib/core/waitable.h"
#include "lib/log/log.h"
#include "lib/robust/panic.h"

namespace tq::warden::supervisor {
namespace {

using provider::ps::ProcessStatePtr;

// The process no longer exists, or was reaped already (its pid may be
// another process's now).
bool notFound(const core::Error& err) { return err.Errno() == ESRCH || err.Is(provider::ps::ErrProcessDone); }

std::string stateText(const ProcessStatePtr& state) { return state ? state->String() : "<nil>"; }

// What the two tasks of one stop share; they end by themselves once the
// process is gone, so they are not joined by anybody.
struct stop {
  provider::ps::ProcessPtr proc;
  int pid;
  bool isChild;
  core::Duration pollInterval;
  core::Clock& clock;
  core::Notification death, gone, killerDone;
};

// SIGKILL once the kill delay has passed without the process going.
void killer(const std::shared_ptr<stop>& s) {
  core::Notification delay = s->clock.After(kKillDelay);
  if (core::WaitAny({&s->gone, &delay}) == 1) {
    log::Debugf("process {} still alive; sending SIGKILL", s->pid);
    auto killed = s->proc->Kill(SIGKILL);
    if (killed) {
      log::Debugf("(kill) process {} was killed", s->pid);
    } else if (notFound(killed.error())) {
      log::Debugf("(kill) process {} not found", s->pid);
    } else {
      log::Warnf("(kill) failed to kill process {}: {}", s->pid, killed.error().Message());
    }
  }
  s->killerDone.Fire();
}

// Learns that the process is gone: a child by waiting for it, any other by
// polling until it is gone or the killer is done.
void watcher(const std::shared_ptr<stop>& s) {
  if (s->isChild) {
    auto state = s->proc->Wait();
    if (!state) {
      if (state.error().Errno() != ECHILD)
        log::Warnf("wait failed for process {}: {}", s->pid, state.error().Message());
    } else {
      log::Debugf("process {} exited with {}", s->pid, stateText(*state));
    }
  } else {
    log::Debugf("polling process {}", s->pid);
    while (true) {
      core::Notification tick = s->clock.After(s->pollInterval);
      if (core::WaitAny({&s->killerDone, &tick}) == 0) {
        log::Debugf("(killed) polling process {}", s->pid);
        break;
      }
      if (!s->proc->IsAlive()) {
        log::Debugf("(interval) polling process {}", s->pid);
        break;
      }
    }
  }
  s->gone.Fire();
  s->killerDone.Wait();
  s->death.Fire();
}

class process final : public Process {
 public:
  process(provider::ps::ProcessPtr proc, bool isChild, core::Duration pollInterval, core::Clock& clock)
      : proc_(std::move(proc)), isChild_(isChild), pollInterval_(pollInterval), clock_(clock) {}

  const std::vector<std::string>& Args() const override { return proc_->Args(); }
  std::string BaseName() const override { return proc_->BaseName(); }
  bool IsAlive() override { return proc_->IsAlive(); }
  const std::string& Name() const override { return proc_->Name(); }
  int Pid() const override { return proc_->Pid(); }
  core::Result<digest::Bytes> Sum(digest::Hash& hash) override { return proc_->Sum(hash); }
  core::Result<ProcessStatePtr> Wait() override { return proc_->Wait(); }

  core::Notification Kill() override {
    core::Notification death;
    {
      std::lock_guard lock(mu_);
      if (death_) return *death_;
      death_ = death;
    }
    const int pid = proc_->Pid();
    if (log::Enabled(log::LogLevel::Debug))
      log::Debugf("killing process {} ({}) from {}", pid, proc_->Name(), robust::StackTrace());

    auto term = proc_->Kill(SIGTERM);
    if (!term) {
      if (notFound(term.error())) {
        log::Debugf("(term) process {} not found", pid);
      } else {
        log::Warnf("(term) failed to terminate process {}: {}", pid, term.error().Message());
      }
      if (isChild_) {
        auto state = proc_->Wait();
        if (!state) {
          if (state.error().Errno() != ECHILD)
            log::Warnf("(term) wait failed for process {}: {}", pid, state.error().Message());
        } else {
          log::Debugf("(term) process {} exited with {}", pid, stateText(*state));
        }
      }
      death.Fire();
      return death;
    }

    auto s = std::make_shared<stop>(stop{proc_, pid, isChild_, pollInterval_, clock_, death, {}, {}});
    std::thread([s] { killer(s); }).detach();
    std::thread([s] { watcher(s); }).detach();
    return death;
  }

 private:
  const provider::ps::ProcessPtr proc_;
  const bool isChild_;
  const core::Duration pollInterval_;
  core::Clock& clock_;

  std::mutex mu_;
  std::optional<core::Notification> death_;  // made by the first Kill
};

}  // namespace

ProcessPtr NewProcess(provider::ps::ProcessPtr proc, bool isChild, core::Duration pollInterval, core::Clock& clock) {
  return std::make_shared<process>(std::move(proc), isChild, pollInterval, clock);
}

Processes::Processes(provider::ps::Table ps, core::Clock& clock) : ps_(std::move(ps)), clock_(clock) {}

core::Result<ProcessPtr> Processes::StartProcess(const std::string& path, const std::vector<std::string>& args,
                                                 const ProcAttr& attr) const {
  auto proc = ps_.StartProcess(path, args, attr);
  if (!proc) return core::Fail(proc.error());
  return NewProcess(std::move(*proc), true, kPollInterval, clock_);
}

core::Result<ProcessPtr> Processes::FindProcess(int pid, core::Duration pollInterval) const {
  auto proc = ps_.FindProcess(pid);
  if (!proc) return core::Fail(proc.error());
  return NewProcess(std::move(*proc), false, pollInterval == core::Duration::zero() ? kPollInterval : pollInterval,
                    clock_);
}

std::vector<ProcessPtr> Processes::FindProcsByName(int kind, const std::vector<std::string>& names) const {
  std::vector<ProcessPtr> found;
  for (auto& proc : ps_.FindProcsByName(kind, names))
    found.push_back(NewProcess(std::move(proc), false, kPollInterval, clock_));
  return found;
}

}  // namespace tq::warden::supervisor

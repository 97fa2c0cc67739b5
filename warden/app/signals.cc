/*
 * Turns stop signals into the action that fits the program's phase, and words the event that ends
 * a run. The phase moves from one-shot to start-up to running through EnterStartup and Attach, and
 * deliver reads it under mu_. EndOfRun then maps the supervisor's report to text, level and exit
 * status.
 */
#include "warden/app/signals.h"

#include "warden/app/exit_status.h"

#include <signal.h>

#include <fmt/format.h>

#include "lib/core/signal_name.h"
#include "lib/log/log.h"

namespace tq::warden::app {

std::string SignalName(int sig) { return core::SignalName(sig); }

SignalTask::SignalTask(const provider::sys::Table& sys, std::function<void()> onStop)
    : sys_(sys), onStop_(std::move(onStop)) {
  // The handlers stay with the signals' thread for the life of the
  // process; they reach this task through a link it cuts when it goes.
  auto through = [link = link_](std::function<void(SignalTask&, int)> fn) {
    return [link, fn = std::move(fn)](int sig) {
      // Held for the whole call, so the destructor waits for a running handler; later signals find
      // a null task and do nothing.
      std::lock_guard lock(link->mu);
      if (link->task != nullptr) fn(*link->task, sig);
    };
  };
  sys_.Notify(through([](SignalTask& t, int sig) { t.deliver(sig, false); }), {SIGINT, SIGQUIT});
  sys_.Notify(through([](SignalTask& t, int sig) { t.deliver(sig, true); }), {SIGTERM});
  sys_.Notify(through([](SignalTask& t, int) { t.hangup(); }), {SIGHUP});
}

SignalTask::~SignalTask() {
  std::lock_guard lock(link_->mu);
  link_->task = nullptr;
}

void SignalTask::hangup() {
  std::lock_guard lock(mu_);
  if (hangupSaid_) return;
  hangupSaid_ = true;
  log::Print("SIGHUP ignored: the program rotates its own log (log-max-size, log-max-backups)");
}

void SignalTask::EnterStartup() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kOneShot) phase_ = Phase::kStartup;
}

std::string SignalTask::StartupSignalName() const {
  std::lock_guard lock(mu_);
  return SignalName(startupSignal_);
}

bool SignalTask::Attach(supervisor::Supervisor& sup) {
  std::lock_guard lock(mu_);
  // Checked under mu_, which deliver also holds when it fires: a signal either came first and is
  // seen here, or comes later and reaches sup.
  if (startupStop_.Fired()) return false;
  sup_ = &sup;
  phase_ = Phase::kRunning;
  return true;
}

void SignalTask::deliver(int sig, bool serviceStop) {
  std::unique_lock lock(mu_);
  switch (phase_) {
    case Phase::kOneShot:
      // Nothing to clean up yet: end as the signal's default action would.
      sys_.Exit(128 + sig);
      return;
    case Phase::kStartup:
      if (startupStop_.Fired()) return;
      startupSignal_ = sig;
      startupStop_.Fire();
      lock.unlock();
      if (onStop_) onStop_();
      return;
    case Phase::kRunning: break;
  }
  // Copied under the lock because Stop and onStop_ run without mu_, so they can call this task's
  // locking methods without a deadlock.
  supervisor::Supervisor* sup = sup_;
  lock.unlock();
  log::Print(serviceStop ? "service termination requested" : "supervisor termination requested");
  sup->Stop(serviceStop, fmt::format("signal received ({})", SignalName(sig)));
  if (onStop_) onStop_();
}

std::string StopEventText(const std::string& name, const std::string& version, bool serviceStop,
                          const std::string& reason) {
  std::string text = serviceStop ? "service " + version + " stopped" : name + " " + version + " stopped";
  if (!reason.empty()) text += ": " + reason;
  return text;
}

RunEnd EndOfRun(const std::string& name, const std::string& version, const supervisor::StopReport& report) {
  // A failure outranks a requested stop: serviceStop and reason are ignored.
  if (report.failure) return {StopEventText(name, version, false, *report.failure), "warn", kExitPanic};
  return {StopEventText(name, version, report.serviceStop, report.reason), "info", kExitOK};
}

}  // namespace tq::warden::app

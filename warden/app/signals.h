#pragma once
// The signal-handling task and the text of the stop event.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/core/notification.h"
#include "warden/provider/sys/sys.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::app {

// Reads SIGINT, SIGQUIT and SIGTERM from the moment it is created (right
// after main blocks them), so that no stop request is ever left unread:
// - before the program runs as a daemon (options, one-shot modes), a signal
//   ends the process with 128 + its number, as the signal itself would;
// - during the start-up (after EnterStartup), the first signal fires
//   StartupStop(): every start-up wait ends and the start-up returns;
// - once a supervisor is attached, SIGINT and SIGQUIT stop it and leave the
//   agents running, SIGTERM stops the agents too.
// Every stop also runs `onStop`, which cancels the requests in flight: a
// stopping program waits for no answer. It has no thread of its own: the
// program's one signal thread (the sys table's Notify) calls it.
class SignalTask {
 public:
  SignalTask(const provider::sys::Table& sys, std::function<void()> onStop);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

  void EnterStartup();
  const core::Notification& StartupStop() const { return startupStop_; }
  // The name of the signal that stopped the start-up ("terminated").
  std::string StartupSignalName() const;
  // Hands the signals to `sup` from now on; false when a signal has
  // already stopped the start-up. `sup` must outlive the task.
  bool Attach(supervisor::Supervisor& sup);

 private:
  enum class Phase { kOneShot, kStartup, kRunning };
  void deliver(int sig, bool serviceStop);

  const provider::sys::Table& sys_;
  std::function<void()> onStop_;
  // SIGHUP rotates many daemons' logs; this one rotates its own. Said once.
  void hangup();
  struct link {
    explicit link(SignalTask* t) : task(t) {}
    std::mutex mu;
    SignalTask* task;
  };

  const std::shared_ptr<link> link_ = std::make_shared<link>(this);
  bool hangupSaid_ = false;  // under mu_
  core::Notification startupStop_;
  mutable std::mutex mu_;
  Phase phase_ = Phase::kOneShot;
  int startupSignal_ = 0;
  supervisor::Supervisor* sup_ = nullptr;
};

// "interrupt", "quit", "terminated", …
std::string SignalName(int sig);

// "service <version> stopped" for a service stop, else "<name> <version>
// stopped", then ": <reason>" when there is one.
std::string StopEventText(const std::string& name, const std::string& version, bool serviceStop,
                          const std::string& reason);

// How a supervised run ends: the shutdown event's text and level, and the
// exit status. A stop asked for ends with 0 and an "info" event; a main
// loop that failed ends as the unexpected failure it is ("warn", status
// 125), so that the service manager starts the program again and the next
// copy adopts the agents.
// Example: a failure "supervisor main loop failed: boom" gives
// {"tq-warden 1.0.0 stopped: supervisor main loop failed: boom", "warn", 125}.
struct RunEnd {
  std::string eventText;
  std::string level;
  int status = 0;
};
RunEnd EndOfRun(const std::string& name, const std::string& version, const supervisor::StopReport& report);

}  // namespace tq::warden::app

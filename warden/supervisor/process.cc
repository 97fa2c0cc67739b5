#include "warden/supervisor/process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "lib/log/log.h"
#include "lib/robust/panic.h"

namespace tq::warden::supervisor {

using provider::ps::ProcessStatePtr;

core::Result<core::UniqueFd> PidFd(int pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return core::Fail(core::Error::FromErrno("pidfd_open", errno));
  return core::UniqueFd(static_cast<int>(fd));
}

// What a process and its watch share. Touched on the loop only, except
// for the fields set before the process is handed out.
struct Processes::exitState {
  provider::ps::ProcessPtr proc;
  bool isChild = false;
  core::UniqueFd fd;     // readable once the process has ended; invalid: polled
  std::uint64_t id = 0;  // its entry in watched_, 0 while not watched
  bool exited = false;
  std::string text = "unknown";
  std::vector<std::function<void()>> onExit;
  std::optional<core::Notification> death;  // made by the first Kill
};

namespace {

// The process no longer exists, or was reaped already (its pid may be
// another process's now).
bool notFound(const core::Error& err) { return err.Errno() == ESRCH || err.Is(provider::ps::ErrProcessDone); }

}  // namespace

class watchedProcess final : public Process {
 public:
  watchedProcess(std::shared_ptr<Processes::exitState> state, Processes& owner) : s_(std::move(state)), owner_(owner) {}

  const std::vector<std::string>& Args() const override { return s_->proc->Args(); }
  std::string BaseName() const override { return s_->proc->BaseName(); }
  bool IsAlive() override { return s_->proc->IsAlive(); }
  const std::string& Name() const override { return s_->proc->Name(); }
  int Pid() const override { return s_->proc->Pid(); }
  core::Result<digest::Bytes> Sum(digest::Hash& hash) override { return s_->proc->Sum(hash); }
  bool Exited() const override { return s_->exited; }
  std::string ExitText() const override { return s_->text; }

  void OnExit(std::function<void()> fn) override {
    if (s_->exited) {
      owner_.loop_.Post(std::move(fn));
      return;
    }
    s_->onExit.push_back(std::move(fn));
    owner_.watch(s_);
  }

  core::Notification Kill() override {
    if (s_->death) return *s_->death;
    core::Notification death;
    s_->death = death;
    const int pid = Pid();
    if (log::Enabled(log::LogLevel::Debug))
      log::Debugf("killing process {} ({}) from {}", pid, Name(), robust::StackTrace());
    if (s_->exited) {
      log::Debugf("(term) process {} exited with {}", pid, s_->text);
      death.Fire();
      return death;
    }
    auto term = s_->proc->Kill(SIGTERM);
    if (!term && !notFound(term.error())) {
      // Nothing we can do ends it: said gone, as nobody would ever be told.
      log::Warnf("(term) failed to terminate process {}: {}", pid, term.error().Message());
      death.Fire();
      return death;
    }
    if (!term) log::Debugf("(term) process {} not found", pid);
    owner_.watch(s_);
    // The escalation: its timer goes with the watch once the process ends.
    auto& entry = owner_.watched_.at(s_->id);
    entry.kill = owner_.loop_.After(kKillDelay, [proc = s_->proc, pid] {
      log::Debugf("process {} still alive; sending SIGKILL", pid);
      auto killed = proc->Kill(SIGKILL);
      if (killed) {
        log::Debugf("(kill) process {} was killed", pid);
      } else if (notFound(killed.error())) {
        log::Debugf("(kill) process {} not found", pid);
      } else {
        log::Warnf("(kill) failed to kill process {}: {}", pid, killed.error().Message());
      }
    });
    return death;
  }

 private:
  const std::shared_ptr<Processes::exitState> s_;
  Processes& owner_;
};

Processes::Processes(provider::ps::Table ps, rt::Loop& loop, ExitFdFunc exitFd)
    : ps_(std::move(ps)), loop_(loop), exitFd_(std::move(exitFd)) {}

Processes::~Processes() = default;

ProcessPtr Processes::wrap(provider::ps::ProcessPtr proc, bool isChild) {
  auto state = std::make_shared<exitState>();
  state->isChild = isChild;
  // Opened now, while the pid surely is this process's: a child cannot have
  // been reaped by anybody else, a found one was just looked at.
  if (auto fd = exitFd_(proc->Pid())) {
    state->fd = std::move(*fd);
  } else {
    log::Debugf("process {} watched by polling: {}", proc->Pid(), fd.error().Message());
  }
  state->proc = std::move(proc);
  return std::make_shared<watchedProcess>(std::move(state), *this);
}

core::Result<ProcessPtr> Processes::StartProcess(const std::string& path, const std::vector<std::string>& args,
                                                 const ProcAttr& attr) {
  auto proc = ps_.StartProcess(path, args, attr);
  if (!proc) return core::Fail(proc.error());
  return wrap(std::move(*proc), true);
}

core::Result<ProcessPtr> Processes::FindProcess(int pid) {
  auto proc = ps_.FindProcess(pid);
  if (!proc) return core::Fail(proc.error());
  return wrap(std::move(*proc), false);
}

std::vector<ProcessPtr> Processes::FindProcsByName(int kind, const std::vector<std::string>& names) {
  std::vector<ProcessPtr> found;
  for (auto& proc : ps_.FindProcsByName(kind, names)) found.push_back(wrap(std::move(proc), false));
  return found;
}

void Processes::watch(const std::shared_ptr<exitState>& state) {
  if (state->id != 0) return;
  const std::uint64_t id = nextId_++;
  state->id = id;
  watching& entry = watched_[id];
  entry.state = state;
  if (state->fd.Valid()) {
    auto w = loop_.WatchFd(state->fd.Get(), [this, id] { ended(id); });
    if (w) {
      entry.watch = std::move(*w);
      return;
    }
    log::Warnf("process {} watched by polling: {}", state->proc->Pid(), w.error().Message());
  }
  entry.poll = loop_.After(kFallbackPoll, [this, id] { poll(id); });
}

void Processes::poll(std::uint64_t id) {
  auto found = watched_.find(id);
  if (found == watched_.end()) return;
  const auto& state = found->second.state;
  bool gone;
  if (state->isChild) {
    // Looked at, not reaped: ended() reaps it through the provider, which
    // keeps its exit state.
    siginfo_t info{};
    gone = ::waitid(P_PID, static_cast<id_t>(state->proc->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
  } else {
    gone = !state->proc->IsAlive();
  }
  if (gone) return ended(id);
  found->second.poll = loop_.After(kFallbackPoll, [this, id] { poll(id); });
}

void Processes::ended(std::uint64_t id) {
  auto found = watched_.find(id);
  if (found == watched_.end()) return;
  std::shared_ptr<exitState> state = found->second.state;
  watched_.erase(found);  // its watch, poll and kill timer with it
  state->fd.Reset();
  state->exited = true;
  const int pid = state->proc->Pid();
  if (state->isChild) {
    auto waited = state->proc->Wait();
    if (!waited) {
      if (waited.error().Errno() != ECHILD) log::Warnf("wait failed for process {}: {}", pid, waited.error().Message());
    } else if (*waited) {
      state->text = (*waited)->String();
    }
  }
  log::Debugf("process {} exited with {}", pid, state->text);
  if (state->death) state->death->Fire();
  auto callbacks = std::move(state->onExit);
  for (auto& fn : callbacks) fn();
}

}  // namespace tq::warden::supervisor

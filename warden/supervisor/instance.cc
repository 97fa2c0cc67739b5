#include "warden/supervisor/instance.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "warden/config/options.h"

namespace tq::warden::supervisor {

const core::Error ErrUnmanaged = core::Error::Fixed("unmanaged");

const char* StateName(InstanceState state) {
  switch (state) {
    case InstanceState::kStopped: return "Stopped";
    case InstanceState::kAdopted: return "Adopted";
    case InstanceState::kRunning: return "Running";
    case InstanceState::kLocking: return "Locking";
    case InstanceState::kStopping: return "Stopping";
    case InstanceState::kBackingOff: return "BackingOff";
    case InstanceState::kStarting: return "Starting";
  }
  return "?";
}

namespace {

using provider::file::FilePtr;

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool exists(const provider::file::Table& files, const std::string& path) {
  // O_PATH: the name is looked up, nothing is read.
  auto f = files.Open(path, O_PATH, 0, 0);
  if (!f) return false;
  (void)(*f)->Close();
  return true;
}

// Which file a path named: a lock file deleted or replaced is another one.
struct fileID {
  dev_t dev;
  ino_t ino;
  bool operator==(const fileID&) const = default;
};

// What command handlers read of an instance, from their own threads: the
// loop writes it at every change. It may outlive the instance.
class instanceView final : public InstanceSafe {
 public:
  instanceView(std::string name, std::uint64_t host) : name_(std::move(name)), host_(host) {}
  std::uint64_t HostID() const override { return host_; }
  const std::string& Name() const override { return name_; }
  bool Managed() override {
    std::lock_guard lock(mu_);
    return managed_;
  }
  core::Result<int> Pid() override {
    std::lock_guard lock(mu_);
    if (!managed_ || pid_ == 0) return core::Fail(ErrUnmanaged);
    return pid_;
  }
  void Set(bool managed, int pid) {
    std::lock_guard lock(mu_);
    managed_ = managed;
    pid_ = pid;
  }

 private:
  const std::string name_;
  const std::uint64_t host_;
  std::mutex mu_;
  bool managed_ = false;
  int pid_ = 0;
};

class instance final : public Instance, public std::enable_shared_from_this<instance> {
 public:
  instance(std::string name, std::uint64_t host, std::shared_ptr<Program> prg, ProcessPtr initial,
           config::InstanceConfig& cfg, InstanceTables tables, event::Sender& events, status::Sink& status,
           InstanceRuntime runtime)
      : name_(std::move(name)),
        host_(host),
        prg_(std::move(prg)),
        cfg_(cfg),
        t_(std::move(tables)),
        events_(events),
        status_(status),
        loop_(runtime.loop),
        workers_(runtime.workers),
        lockPath_(LockFilePath(cfg_.LockDir(), name_, host_)),
        proc_(std::move(initial)),
        view_(std::make_shared<instanceView>(name_, host_)) {
    const int pid = t_.ps.Getpid();
    infoPrefix_ = fmt::format("[{}] pid[{}] {}({}): ", log::LogLevel::Info, pid, name_, host_);
    debugPrefix_ = fmt::format("[{}] pid[{}] {}({}): ", log::LogLevel::Debug, pid, name_, host_);
    // An agent of an earlier copy, adopted.
    if (proc_) {
      adopted_ = true;
      reportedVersion_ = prg_->Version();
      status_.AgentAdopted(name_, host_, proc_->Pid(), reportedVersion_);
    }
    publish();
  }

  ~instance() override {
    if (lockFile_) (void)lockFile_->Close();
  }

  // --- any thread ---

  std::uint64_t HostID() const override { return host_; }
  const std::string& Name() const override { return name_; }

  bool Managed() override { return view_->Managed(); }
  core::Result<int> Pid() override { return view_->Pid(); }
  std::shared_ptr<InstanceSafe> View() override { return view_; }

  // --- the loop's thread ---

  InstanceState State() const override { return state_; }

  std::optional<core::Notification> Kill() override {
    release();
    if (state_ == InstanceState::kStarting) {
      // The agent being started is stopped as soon as it runs.
      log::Printf("stop requested for {}({})", name_, host_);
      if (!killAfterStart_) killAfterStart_ = core::Notification();
      return *killAfterStart_;
    }
    if (state_ != InstanceState::kStopped) enter(InstanceState::kStopped);
    if (!proc_) return std::nullopt;
    log::Printf("stop requested for {}({})", name_, host_);
    return proc_->Kill();
  }

  void Manage() override {
    managed_ = true;
    // An adopted agent's release is known once the program has its release.
    if (proc_ && !prg_->Version().empty() && prg_->Version() != reportedVersion_) {
      reportedVersion_ = prg_->Version();
      status_.AgentVersion(name_, host_, reportedVersion_);
    }
    if (restartPending_) {
      log::Debugf("restart requested for {}({})", name_, host_);
      if (proc_) (void)proc_->Kill();
      restartPending_ = false;
    }
    if (state_ == InstanceState::kStopped) {
      debug("instance manager started");
      restarts_ = 0;
      watchLock();
      if (proc_ && !proc_->Exited()) {
        enter(adopted_ ? InstanceState::kAdopted : InstanceState::kRunning);
        watchExit();
      } else {
        takeLock();
      }
    }
    publish();
  }

  void Unmanage() override { release(); }

  void WhenGone(std::function<void()> fn) override {
    if (state_ == InstanceState::kStarting) {
      whenStarted_.push_back(std::move(fn));
    } else if (proc_ && !proc_->Exited()) {
      proc_->OnExit(std::move(fn));
    } else {
      loop_.Post(std::move(fn));
    }
  }

  void Restart() override {
    const core::TimePoint asked = t_.sys.Now();
    if (!proc_) return;
    if (!managed_) {
      restartPending_ = true;
      log::Debugf("restart scheduled for {}({})", name_, host_);
      return;
    }
    if (lastStart_ > asked) {
      log::Debugf("restart request for {}({}) already honored", name_, host_);
      return;
    }
    log::Debugf("restart requested for {}({})", name_, host_);
    (void)proc_->Kill();
  }

 private:
  // instance-INFO and instance-DEBUG: the prefix made at creation and the
  // message, straight to the logger.
  void info(const std::string& message) {
    if (log::Enabled(log::LogLevel::Info)) log::Output(infoPrefix_ + message);
  }
  void debug(const std::string& message) {
    if (log::Enabled(log::LogLevel::Debug)) log::Output(debugPrefix_ + message);
  }

  // Every change of state goes through here.
  void enter(InstanceState next) {
    if (next != state_) debug(fmt::format("{} -> {}", StateName(state_), StateName(next)));
    state_ = next;
    publish();
  }

  // What command handlers see.
  void publish() { view_->Set(managed_, proc_ ? proc_->Pid() : 0); }

  // Unmanaged: the timers go, our descriptor of the lock file is closed,
  // and a process keeps running. A start under way completes; its agent
  // then runs unmanaged.
  void release() {
    managed_ = false;
    lockTick_.Cancel();
    retry_.Cancel();
    backoff_.Cancel();
    if (state_ == InstanceState::kStarting) {
      publish();
      return;
    }
    if (lockFile_) {
      (void)lockFile_->Close();
      lockFile_.reset();
    }
    if (state_ != InstanceState::kStopped) {
      debug("instance manager finished");
      status_.AgentEnded(name_, host_);
      enter(InstanceState::kStopped);
    }
    publish();
  }

  // The lock file, opened (and created) without following a link or
  // blocking on a FIFO, in a directory nobody else can change.
  core::Result<FilePtr> openLockFile() {
    if (auto safe = t_.file.PrivateDir(cfg_.LockDir(), 0700); !safe) return core::Fail(safe.error());
    auto file = t_.file.Open(lockPath_, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0400, 0);
    if (!file) return core::Fail(file.error());
    auto st = (*file)->Stat();
    core::Status usable = core::Ok();
    if (!st) {
      usable = core::Fail(st.error());
    } else if (!S_ISREG(st->st_mode)) {
      usable = core::Fail(fmt::format("lock file {} is not a regular file", lockPath_));
    } else {
      lockID_ = fileID{st->st_dev, st->st_ino};
    }
    if (!usable) {
      (void)(*file)->Close();
      return core::Fail(usable.error());
    }
    return *file;
  }

  // The lock's ticks: every lock poll interval, on the whole seconds when
  // it is a number of them (the default), so that all instances share one
  // wake-up. Without a poll interval the lock is still tried every second,
  // only not watched for changes.
  void watchLock() {
    const std::uint64_t pollMs = cfg_.LockPollInterval();
    if (pollMs == 0 || pollMs % 1000 == 0) {
      const std::uint64_t every = std::max<std::uint64_t>(pollMs / 1000, 1);
      lockTick_ = loop_.EverySecond([this, every, count = std::uint64_t{0}](core::TimePoint) mutable {
        if (++count % every == 0) onLockTick();
      });
    } else {
      lockTick_ = loop_.After(std::chrono::milliseconds(pollMs), [this] {
        watchLock();
        onLockTick();
      });
    }
  }

  // While the lock is someone else's: the file at the path checked, and
  // the lock tried.
  void onLockTick() {
    switch (state_) {
      case InstanceState::kRunning:
      case InstanceState::kAdopted:
      case InstanceState::kLocking: break;
      default: return;  // the lock is ours, or a stop is under way
    }
    if (retry_.Pending()) return;  // an error's retry comes first
    const bool watched = cfg_.LockPollInterval() != 0;
    if (state_ != InstanceState::kLocking) {
      // Our agent holds the lock, and its end comes as an event: only the
      // file is looked at (a stat a tick, not an open and a lock).
      if (!watched) return;
      struct stat now {};
      const bool present = ::stat(lockPath_.c_str(), &now) == 0;
      if (!lockID_) {
        if (present) lockID_ = fileID{now.st_dev, now.st_ino};  // an adopted agent's file
        return;
      }
      if (present && fileID{now.st_dev, now.st_ino} == *lockID_) return;
    } else if (!watched || !lockID_ || !changedOnDisk()) {
      // Held by a process we do not know (or left to one the agent
      // started): tried again.
      return takeLock();
    }
    // Deleted or replaced while an agent holds it: that agent is stopped,
    // and a new one starts on the new file.
    info(fmt::format("change detected on lock file {}", core::Quote(lockPath_)));
    lockID_.reset();
    if (proc_ && !proc_->Exited()) (void)proc_->Kill();
    takeLock();
  }

  bool changedOnDisk() {
    struct stat now {};
    if (::stat(lockPath_.c_str(), &now) != 0) return true;
    return !(fileID{now.st_dev, now.st_ino} == *lockID_);
  }

  // The callbacks a process keeps until it ends hold neither the instance
  // nor the process itself: a process that outlives the program (an agent
  // left running for the next copy) would otherwise keep both for good.
  void watchExit() {
    std::weak_ptr<instance> self = weak_from_this();
    proc_->OnExit([self, proc = std::weak_ptr<Process>(proc_)] {
      if (auto me = self.lock()) me->exited(proc.lock());
    });
  }

  // The process ended: its lock is free, unless a process it started holds
  // it still.
  void exited(const ProcessPtr& proc) {
    // Stopping: the stop's own end comes next.
    if (proc != proc_ || !managed_) return;
    if (state_ == InstanceState::kRunning || state_ == InstanceState::kAdopted) takeLock();
  }

  // Tries the lock once, without waiting.
  void takeLock() {
    debug(fmt::format("trying to lock file {}", core::Quote(lockPath_)));
    auto file = openLockFile();
    if (!file) {
      info(fmt::format("error waiting on lock file {}: {}", core::Quote(lockPath_), file.error().Message()));
      if (!proc_ || proc_->Exited()) enter(InstanceState::kLocking);
      retry_ = loop_.After(kLockRetryDelay, [this] { takeLock(); });
      return;
    }
    if (auto locked = (*file)->TryLock(); !locked) {
      (void)(*file)->Close();
      // Held: by our agent, or by one we do not know; the ticks try again.
      if (!proc_ || proc_->Exited()) {
        if (state_ != InstanceState::kLocking && state_ != InstanceState::kStopping) enter(InstanceState::kLocking);
      }
      return;
    }
    lockFile_ = *file;
    debug(fmt::format("acquired lock file {}", core::Quote(lockPath_)));
    acquired();
  }

  // The lock came free: the previous process has ended (or let go of its
  // lock, and is stopped now).
  void acquired() {
    if (proc_ && !proc_->Exited()) {
      enter(InstanceState::kStopping);
      (void)proc_->Kill();
      std::weak_ptr<instance> self = weak_from_this();
      proc_->OnExit([self, proc = std::weak_ptr<Process>(proc_)] {
        if (auto me = self.lock(); me && me->proc_ == proc.lock() && me->state_ == InstanceState::kStopping)
          me->finished();
      });
      return;
    }
    if (proc_) return finished();
    backOff();
  }

  void finished() {
    lastState_ = proc_->ExitText();
    info(fmt::format("process {} has finished: {}", proc_->Pid(), lastState_));
    proc_.reset();
    adopted_ = false;
    status_.AgentEnded(name_, host_);
    backOff();
  }

  void backOff() {
    if (t_.sys.Now() - lastStart_ >= kBackoffResetAfter) {
      restarts_ = 0;
      return start();
    }
    if (restarts_ != 0 && restarts_ % 10 == 0)
      (void)events_.SendFireAndForget(host_, kRestartLoopEvent, "warn",
                                      name_ + " repeatedly exited on its own: " + lastState_);
    const core::Duration wait = kRestartBackoff[std::min<std::size_t>(restarts_, kRestartBackoff.size() - 1)];
    ++restarts_;
    enter(InstanceState::kBackingOff);
    backoff_ = loop_.After(wait, [this] { start(); });
  }

  void start() {
    lastStart_ = t_.sys.Now();
    enter(InstanceState::kStarting);
    auto args = AgentArguments(name_, host_, cfg_, t_.file);
    auto env = t_.env.ReadOs();
    env->Set("TQ_LOCK_DIR", cfg_.LockDir());
    env->Set("TQ_LOG_DIR", cfg_.LogDir());
    // The instance lives until the start's result is in, even when it is
    // dropped meanwhile, so that an agent started for it is not left
    // behind unmanaged. The job hands its hold over to the loop.
    workers_.Post([self = shared_from_this(), prg = prg_, args = std::move(args), env = std::move(env),
                   lockFile = lockFile_, &loop = loop_](std::stop_token) mutable {
      auto started = prg->Run(args, std::move(env), lockFile);
      loop.Post([self = std::move(self), started = std::move(started)] { self->started(started); });
    });
  }

  void started(const core::Result<ProcessPtr>& result) {
    // The agent has its own descriptor of the lock file, and with it the lock.
    if (lockFile_) {
      (void)lockFile_->Close();
      lockFile_.reset();
    }
    if (!result) {
      info(fmt::format("error starting process: {}", result.error().Message()));
    } else {
      proc_ = *result;
      info(fmt::format("started new process {}", proc_->Pid()));
      reportedVersion_ = prg_->Version();
      status_.AgentStarted(name_, host_, proc_->Pid(), reportedVersion_, restarts_);
      watchExit();
    }
    if (killAfterStart_) {
      core::Notification gone = *std::exchange(killAfterStart_, std::nullopt);
      if (proc_) {
        proc_->OnExit([gone] { gone.Fire(); });
        (void)proc_->Kill();
      } else {
        gone.Fire();
      }
    }
    if (!managed_) {
      debug("instance manager finished");
      status_.AgentEnded(name_, host_);
      enter(InstanceState::kStopped);
    } else {
      enter(proc_ ? InstanceState::kRunning : InstanceState::kLocking);
    }
    for (auto& fn : std::exchange(whenStarted_, {})) WhenGone(std::move(fn));
    // A failed start: the lock is free at once, and the back-off comes next.
    if (managed_ && !proc_) takeLock();
  }

  const std::string name_;
  const std::uint64_t host_;
  const std::shared_ptr<Program> prg_;
  config::InstanceConfig& cfg_;
  const InstanceTables t_;
  event::Sender& events_;
  status::Sink& status_;
  rt::Loop& loop_;
  rt::Executor& workers_;
  const std::string lockPath_;
  std::string infoPrefix_;
  std::string debugPrefix_;

  // The loop's.
  InstanceState state_ = InstanceState::kStopped;
  bool managed_ = false;
  bool restartPending_ = false;
  bool adopted_ = false;  // proc_ is an earlier copy's agent
  ProcessPtr proc_;
  core::TimePoint lastStart_{};  // zero: never started
  std::size_t restarts_ = 0;     // in a row, each after less than kBackoffResetAfter
  std::string lastState_ = "unknown";
  std::string reportedVersion_;   // what the status file was told
  FilePtr lockFile_;              // ours while BackingOff and Starting
  std::optional<fileID> lockID_;  // the file at the lock path when last opened
  std::optional<core::Notification> killAfterStart_;
  std::vector<std::function<void()>> whenStarted_;  // WhenGone during a start
  rt::Timer lockTick_, retry_, backoff_;

  // What other threads read.
  const std::shared_ptr<instanceView> view_;
};

}  // namespace

std::shared_ptr<Instance> NewInstance(std::string name, std::uint64_t host, std::shared_ptr<Program> prg,
                                      ProcessPtr initial, config::InstanceConfig& cfg, InstanceTables tables,
                                      event::Sender& events, status::Sink& status, InstanceRuntime runtime) {
  return std::make_shared<instance>(std::move(name), host, std::move(prg), std::move(initial), cfg, std::move(tables),
                                    events, status, runtime);
}

std::optional<std::uint64_t> HostIDArgument(const std::vector<std::string>& args) {
  static constexpr std::string_view kFlag = "--host-id=";
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with(kFlag)) continue;
    arg.remove_prefix(kFlag.size());
    size_t digits = 0;
    while (digits < arg.size() && arg[digits] >= '0' && arg[digits] <= '9') ++digits;
    // Digits beyond 64 bits are no host id; a later argument may hold one.
    if (digits == 0) continue;
    if (auto host = core::ParseUint(arg.substr(0, digits), 64)) return static_cast<std::uint64_t>(*host);
  }
  return std::nullopt;
}

std::string LockFilePath(const std::string& lockDir, const std::string& name, std::uint64_t host) {
  std::string dir = lockDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return fmt::format("{}{}_{}", dir, name, host);
}

std::vector<std::string> AgentArguments(const std::string& name, std::uint64_t host, const config::InstanceConfig& cfg,
                                        const provider::file::Table& files) {
  std::vector<std::string> args{fmt::format("--host-id={}", host)};
  const std::string list = cfg.ConfigFiles();
  if (list == config::kDefaultConfigFiles) return args;
  std::vector<std::string> existing;
  for (const auto& entry : core::Split(replaceAll(list, cfg.AppName(), name), ',')) {
    if (exists(files, entry)) existing.push_back(entry);
  }
  if (!existing.empty()) args.push_back("--config-file=" + core::Join(existing, ","));
  return args;
}

}  // namespace tq::warden::supervisor

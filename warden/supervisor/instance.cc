#include "warden/supervisor/instance.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "warden/config/options.h"

namespace tq::warden::supervisor {

const core::Error ErrUnmanaged = core::Error::Fixed("unmanaged");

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

class instance final : public Instance, public std::enable_shared_from_this<instance> {
 public:
  instance(std::string name, std::uint64_t host, std::shared_ptr<Program> prg, ProcessPtr initial,
           config::InstanceConfig& cfg, InstanceTables tables, event::Sender& events, status::Sink& status)
      : name_(std::move(name)),
        host_(host),
        prg_(std::move(prg)),
        cfg_(cfg),
        t_(std::move(tables)),
        events_(events),
        status_(status),
        proc_(std::move(initial)) {
    const int pid = t_.ps.Getpid();
    infoPrefix_ = fmt::format("[{}] pid[{}] {}({}): ", log::LogLevel::Info, pid, name_, host_);
    debugPrefix_ = fmt::format("[{}] pid[{}] {}({}): ", log::LogLevel::Debug, pid, name_, host_);
    // An agent of an earlier copy, adopted.
    if (proc_) {
      reportedVersion_ = prg_->Version();
      status_.AgentAdopted(name_, host_, proc_->Pid(), reportedVersion_);
    }
  }

  std::uint64_t HostID() const override { return host_; }
  const std::string& Name() const override { return name_; }

  bool Managed() override {
    std::lock_guard lock(mu_);
    return managed_;
  }

  core::Result<int> Pid() override {
    std::lock_guard lock(mu_);
    if (!managed_ || !proc_) return core::Fail(ErrUnmanaged);
    return proc_->Pid();
  }

  std::optional<core::Notification> Kill() override {
    std::lock_guard lock(mu_);
    managed_ = false;
    if (!proc_) return std::nullopt;
    log::Printf("stop requested for {}({})", name_, host_);
    return proc_->Kill();
  }

  void Manage() override {
    std::lock_guard lock(mu_);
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
    if (!managerRunning_) {
      managerRunning_ = true;
      // The task ends once it sees the instance unmanaged; it holds the
      // instance until then.
      std::thread([self = shared_from_this()] { self->manage(); }).detach();
    }
  }

  void Unmanage() override {
    std::lock_guard lock(mu_);
    managed_ = false;
  }

  void Restart() override {
    const core::TimePoint asked = t_.sys.Now();
    std::lock_guard lock(mu_);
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

  void ProgramUpdated() override { Restart(); }

 private:
  // instance-INFO and instance-DEBUG: the prefix made at creation and the
  // message, straight to the logger.
  void info(const std::string& message) {
    if (log::Enabled(log::LogLevel::Info)) log::Output(infoPrefix_ + message);
  }
  void debug(const std::string& message) {
    if (log::Enabled(log::LogLevel::Debug)) log::Output(debugPrefix_ + message);
  }

  // The lock file, opened (and created) without following a link or
  // blocking on a FIFO, in a directory nobody else can change.
  core::Result<FilePtr> openLockFile(const std::string& path) {
    if (auto safe = t_.file.PrivateDir(cfg_.LockDir(), 0700); !safe) return core::Fail(safe.error());
    auto file = t_.file.Open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0400, 0);
    if (!file) return core::Fail(file.error());
    auto st = (*file)->Stat();
    core::Status usable = core::Ok();
    if (!st) {
      usable = core::Fail(st.error());
    } else if (!S_ISREG(st->st_mode)) {
      usable = core::Fail(fmt::format("lock file {} is not a regular file", path));
    }
    if (!usable) {
      (void)(*file)->Close();
      return core::Fail(usable.error());
    }
    return *file;
  }

  // Opens and locks the lock file, waiting while an agent holds it. With a
  // lock poll interval, the path is watched meanwhile (lockfileChanged).
  core::Result<FilePtr> takeLock(const std::string& path) {
    auto file = openLockFile(path);
    if (!file) return file;
    const std::uint64_t pollMs = cfg_.LockPollInterval();
    core::Status locked =
        pollMs != 0 ? (*file)->Lock([this] { return lockfileChanged(); }, pollMs) : (*file)->Lock(nullptr, 0);
    if (!locked) {
      (void)(*file)->Close();
      return core::Fail(locked.error());
    }
    return file;
  }

  // The lock file was deleted or replaced while an agent holds it: a
  // managed instance stops that agent, so that a new one starts on the new
  // file.
  core::Status lockfileChanged() {
    std::lock_guard lock(mu_);
    if (!managed_) return core::Fail(ErrUnmanaged);
    if (proc_) (void)proc_->Kill();
    return core::Ok();
  }

  core::Result<ProcessPtr> run(const FilePtr& lockFile) {
    auto args = AgentArguments(name_, host_, cfg_, t_.file);
    auto env = t_.env.ReadOs();
    env->Set("TQ_LOCK_DIR", cfg_.LockDir());
    env->Set("TQ_LOG_DIR", cfg_.LogDir());
    return prg_->Run(args, std::move(env), lockFile);
  }

  // Called with mu_ held, on every way out of the manager task.
  void finishLocked() {
    debug("instance manager finished");
    status_.AgentEnded(name_, host_);
    managerRunning_ = false;
  }

  // The manager task.
  void manage() {
    debug("instance manager started");
    size_t restarts = 0;
    while (true) {
      const std::string path = LockFilePath(cfg_.LockDir(), name_, host_);
      debug(fmt::format("trying to lock file {}", core::Quote(path)));
      auto locked = takeLock(path);
      if (!locked) {
        core::Duration delay = kLockRetryDelay;
        if (locked.error().Is(provider::file::ErrFileChanged)) {
          info(fmt::format("change detected on lock file {}", core::Quote(path)));
          delay = core::Duration::zero();
        } else {
          info(fmt::format("error waiting on lock file {}: {}", core::Quote(path), locked.error().Message()));
        }
        {
          std::lock_guard guard(mu_);
          if (!managed_) return finishLocked();
        }
        t_.sys.Sleep(delay);
        continue;
      }
      FilePtr lockFile = *locked;
      debug(fmt::format("acquired lock file {}", core::Quote(path)));

      std::unique_lock guard(mu_);
      if (!managed_) {
        (void)lockFile->Close();
        return finishLocked();
      }
      // The lock came free: the previous process has ended (or let go of
      // its lock, and is stopped now).
      std::string state = "unknown";
      if (proc_) {
        proc_->Kill().Wait();
        auto waited = proc_->Wait();
        if (waited && *waited) state = (*waited)->String();
        info(fmt::format("process {} has finished: {}", proc_->Pid(), state));
        proc_.reset();
        status_.AgentEnded(name_, host_);
      }

      if (t_.sys.Now() - lastStart_ >= kBackoffResetAfter) {
        restarts = 0;
      } else {
        if (restarts != 0 && restarts % 10 == 0)
          (void)events_.SendFireAndForget(host_, kRestartLoopEvent, "warn",
                                          name_ + " repeatedly exited on its own: " + state);
        core::Duration left = kRestartBackoff[std::min(restarts, kRestartBackoff.size() - 1)];
        while (left > core::Duration::zero()) {
          const core::Duration slice = std::min(left, kSleepSlice);
          guard.unlock();
          t_.sys.Sleep(slice);
          guard.lock();
          left -= slice;
          if (!managed_) {
            (void)lockFile->Close();
            return finishLocked();
          }
        }
        ++restarts;
      }

      lastStart_ = t_.sys.Now();
      auto started = run(lockFile);
      if (!started) {
        info(fmt::format("error starting process: {}", started.error().Message()));
      } else {
        proc_ = *started;
        info(fmt::format("started new process {}", proc_->Pid()));
        reportedVersion_ = prg_->Version();
        status_.AgentStarted(name_, host_, proc_->Pid(), reportedVersion_, restarts);
      }
      guard.unlock();
      // The agent has its own descriptor of the lock file, and with it the lock.
      (void)lockFile->Close();
    }
  }

  const std::string name_;
  const std::uint64_t host_;
  const std::shared_ptr<Program> prg_;
  config::InstanceConfig& cfg_;
  const InstanceTables t_;
  event::Sender& events_;
  status::Sink& status_;
  std::string reportedVersion_;  // what the status file was told, under mu_
  std::string infoPrefix_;
  std::string debugPrefix_;

  std::mutex mu_;  // the instance lock: guards what follows
  ProcessPtr proc_;
  core::TimePoint lastStart_{};  // zero: never started
  bool managed_ = false;
  bool managerRunning_ = false;
  bool restartPending_ = false;
};

}  // namespace

std::shared_ptr<Instance> NewInstance(std::string name, std::uint64_t host, std::shared_ptr<Program> prg,
                                      ProcessPtr initial, config::InstanceConfig& cfg, InstanceTables tables,
                                      event::Sender& events, status::Sink& status) {
  return std::make_shared<instance>(std::move(name), host, std::move(prg), std::move(initial), cfg, std::move(tables),
                                    events, status);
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

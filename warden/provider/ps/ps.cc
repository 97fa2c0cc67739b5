/*
 * Builds the table of process operations from a file table, a kernel table, an inventory of
 * process facts and the daemon operations. Those four are bundled once and shared by the table's
 * closures and the process records they hand out, so a record stays usable after its table is
 * gone. Finding a process reads its path, arguments and parent from the inventory; starting one
 * spawns it under the fork lock and records what the caller passed. The Inventory methods return
 * changed copies whose lookups wrap or replace the earlier ones, so the order in which they are
 * chained matters.
 */
#include "warden/provider/ps/ps.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/core/signal_name.h"
#include "lib/core/text.h"
#include "lib/daemon/affinity.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/spawn.h"
#include "lib/inventory/inventory.h"
#include "lib/log/log.h"
#include "warden/provider/kernel/kernel.h"

namespace tq::warden::provider::ps {

const core::Error ErrProcessDone = core::Error::Fixed("process already finished");

namespace {

// The last element of a slash-separated path: "." for an empty path, "/"
// for one made of slashes only.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class waitStatus final : public ProcessState {
 public:
  explicit waitStatus(int status) : status_(status) {}
  bool Exited() const override { return WIFEXITED(status_); }
  bool Success() const override { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  int Sys() const override { return status_; }
  std::string String() const override {
    std::string text;
    if (WIFEXITED(status_)) {
      text = fmt::format("exit status {}", WEXITSTATUS(status_));
    } else if (WIFSIGNALED(status_)) {
      text = "signal: " + core::SignalName(WTERMSIG(status_));
    } else if (WIFSTOPPED(status_)) {
      text = "stop signal: " + core::SignalName(WSTOPSIG(status_));
    } else if (WIFCONTINUED(status_)) {
      text = "continued";
    }
    if (WIFSIGNALED(status_) && WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }

 private:
  int status_;
};

// What the table's operations and its processes are built on.
struct deps {
  file::Table files;
  kernel::Table kernel;
  Inventory inventory;
  daemon::DaemonOps daemonOps;
};
using depsPtr = std::shared_ptr<const deps>;

// Three mutexes guard separate state, so a long Wait or digest holds up neither Kill nor IsAlive.
// Wait takes waitMu_ first and signalMu_ inside it; taking them the other way round elsewhere
// could deadlock.
class process final : public Process {
 public:
  process(depsPtr d, int pid, int ppid, std::string name, std::vector<std::string> args)
      : d_(std::move(d)), pid_(pid), ppid_(ppid), name_(std::move(name)), args_(std::move(args)) {}

  const std::vector<std::string>& Args() const override { return args_; }
  std::string BaseName() const override { return baseName(name_); }
  const std::string& Name() const override { return name_; }
  int PPid() const override { return ppid_; }
  int Pid() const override { return pid_; }
  std::string String() const override { return fmt::format("{}:{}", args_.empty() ? "" : args_[0], pid_); }

  // A child that has ended but is not yet reaped still accepts signal 0, so this stays true until
  // Wait collects it.
  bool IsAlive() override {
    std::lock_guard lock(signalMu_);
    return !reaped_ && ::kill(pid_, 0) == 0;
  }

  core::Status Kill(Signal sig) override {
    std::lock_guard lock(signalMu_);
    if (reaped_) return core::Fail(ErrProcessDone);
    if (::kill(pid_, sig) != 0) {
      // Copied first, since building the error may itself change errno.
      const int err = errno;
      return core::Fail(core::Error(std::strerror(err), err));
    }
    return core::Ok();
  }

  // The cache is emptied before the read, so a failure leaves no digest behind: after sha256, a
  // failing md5 makes the next sha256 read the file again. The lock is held over the read, so a
  // second caller waits and then finds the digest cached if its kind matches.
  core::Result<digest::Bytes> Sum(digest::Hash& hash) override {
    std::lock_guard lock(sumMu_);
    if (!sumKind_.empty() && sumKind_ == hash.Kind()) return sum_;
    sumKind_.clear();
    sum_.clear();
    hash.Reset();
    auto path = executable();
    if (!path) return core::Fail(path.error());
    auto sum = d_->files.Sum(*path, hash);
    if (!sum) return core::Fail(sum.error());
    sum_ = *sum;
    sumKind_ = std::string(hash.Kind());
    return sum_;
  }

  std::string TCPBindings(int, bool sortBinds) override {
    return inventory::String(d_->inventory.Bindings(pid_, ppid_, BaseName(), sortBinds));
  }

  core::Result<ProcessStatePtr> Wait() override {
    // Held for the whole platform wait: other callers block here and then read the stored answer.
    // A failure is stored too, so after ECHILD the wait is not tried again.
    std::lock_guard lock(waitMu_);
    if (!waited_) waited_ = waitOnce();
    return *waited_;
  }

 private:
  // The process's own image when the process file system shows it, else
  // the kernel's path of the executable.
  core::Result<std::string> executable() const {
    const std::string procPath = d_->inventory.ExecutableFilePath(pid_);
    struct stat st {};
    // Only a missing entry leads on to the kernel's path. Another failure, such as a denied
    // permission, still returns this path and leaves the outcome to the file table's Sum.
    if (::stat(procPath.c_str(), &st) == 0 || errno != ENOENT) return procPath;
    auto exe = d_->inventory.ExecutablePath(pid_);
    std::string failure = "<nil>";
    if (!exe) {
      failure = exe.error().Message();
    } else if (!exe->empty()) {
      if (::stat(exe->c_str(), &st) == 0) return *exe;
      failure = core::Error::FromErrno("stat " + *exe, errno).Message();
    }
    return core::Fail(fmt::format("{} not found and sysctlProcPath failed with {}", core::Quote(procPath), failure));
  }

  core::Result<ProcessStatePtr> waitOnce() {
    // First wait until the process can be reaped, without reaping it: the
    // reap itself then happens under signalMu_, so Kill never signals a pid
    // that the system may already have given to another process.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return core::Fail(core::Error::FromErrno("wait", errno));
    std::lock_guard lock(signalMu_);
    int status = 0;
    pid_t got;
    do {
      // waitid has already seen the child end, so this does not block while signalMu_ is held.
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return core::Fail(core::Error::FromErrno("wait", errno));
    // Set before the lock is released: a Kill waiting for it then gets ErrProcessDone instead of
    // signalling a freed pid.
    reaped_ = true;
    return ProcessStatePtr(std::make_shared<waitStatus>(status));
  }

  const depsPtr d_;
  const int pid_;
  const int ppid_;
  const std::string name_;
  const std::vector<std::string> args_;

  std::mutex sumMu_;
  std::string sumKind_;  // empty: nothing cached
  digest::Bytes sum_;

  std::mutex waitMu_;
  std::optional<core::Result<ProcessStatePtr>> waited_;

  std::mutex signalMu_;
  bool reaped_ = false;
};

// Unreadable arguments fail the whole build, while an unknown parent just becomes 0.
core::Result<ProcessPtr> buildProcess(const depsPtr& d, int pid, std::string path) {
  auto args = d->inventory.ProcessArgs(pid);
  if (!args) return core::Fail(args.error());
  auto ppid = d->inventory.ParentPid(pid);
  return ProcessPtr(std::make_shared<process>(d, pid, ppid.value_or(0), std::move(path), std::move(*args)));
}

core::Result<ProcessPtr> findProcess(const depsPtr& d, int pid) {
  auto path = d->inventory.ExecutablePath(pid);
  if (!path) return core::Fail(path.error());
  return buildProcess(d, pid, std::move(*path));
}

std::vector<ProcessPtr> findProcsByName(const depsPtr& d, int kind, const std::vector<std::string>& names) {
  const Inventory& inv = d->inventory;
  const bool fullPath = (kind & kMatchFullPath) != 0;
  const bool fallback = (kind & kMatchFallback) != 0;
  std::vector<ProcessPtr> found;
  // Filled once a record has been built, so a pid skipped under one name can still be found under
  // a later one.
  std::unordered_set<int> seen;
  auto table = inv.ScanNames();
  if (!table) {
    log::Warnf("unable to list processes named {}: {}", core::Join(names, ","), table.error().Message());
    return found;
  }
  // By base name, a program started through a link (Debian's redis-server
  // runs redis-check-rdb) is found by the link's name, which the kernel
  // keeps as its short name, as well as by the target's.
  std::unordered_map<int, const std::string*> shortNames;
  // The pointers lead into *table, which must stay alive and unchanged while startedAs is used.
  for (const auto& p : *table) shortNames.emplace(p.pid, &p.shortName);
  auto startedAs = [&](int pid, const std::string& name) {
    auto found = shortNames.find(pid);
    return found != shortNames.end() && inventory::ShortNameMatches(*found->second, name);
  };
  const auto lists = inventory::MatchProcessNames(*table, names);
  for (size_t n = 0; n < names.size(); ++n) {
    const std::string& name = names[n];
    for (int pid : lists[n]) {
      if (seen.contains(pid)) continue;
      auto path = inv.ExecutablePath(pid);
      if (!path) {
        // The kernel keeps no path for it: its command name matched, which
        // is all there is to go by.
        if (!fallback || !path.error().Is(inventory::ErrSysctlNoEntry)) continue;
        // The searched name takes the place of the path, so with kMatchFullPath the comparison
        // below succeeds: a process found by its command name for /usr/sbin/mysqld is recorded
        // under that full name.
        path = name;
      }
      // The conditional covers the whole right side, so startedAs counts for base names alone. A
      // link's full path does not match, because the kernel's path is the target's.
      const bool match = fullPath ? *path == name : baseName(*path) == name || startedAs(pid, name);
      if (!match) continue;
      if (auto proc = buildProcess(d, pid, std::move(*path))) {
        seen.insert(pid);
        found.push_back(std::move(*proc));
      }
    }
  }
  return found;
}

core::Result<ProcessPtr> startProcess(const depsPtr& d, const std::string& path, const std::vector<std::string>& args,
                                      const ProcAttr& attr) {
  log::Debugf("startProcess {} argv={} dir={}", path, core::ListText(args), attr.Dir);
  daemon::SpawnRequest request;
  request.path = path;
  request.args = args;
  request.dir = attr.Dir;
  if (attr.Env) request.env = attr.Env->Entries();
  request.fds.reserve(attr.Files.size());
  // The index is the child's descriptor number, so a null entry must keep its place as -1: {null,
  // a, b} gives the child a as 1 and b as 2.
  for (const auto& f : attr.Files) request.fds.push_back(f ? f->OsFile() : -1);

  // Nothing between the two calls may return early, or the lock would stay taken; the result is
  // therefore checked after the unlock.
  d->kernel.ForkLock();
  auto pid = daemon::SpawnProcess(request);
  d->kernel.ForkUnlock();
  if (!pid) return core::Fail(pid.error().Wrapped(path + ": "));
  // The path is recorded as passed, so a program started through a link keeps the link's name
  // here, while findProcess would give the kernel's path.
  return ProcessPtr(std::make_shared<process>(d, *pid, ::getpid(), path, args));
}

void setDescriptorFlags(const std::vector<int>& fds, int flags) {
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, flags) != 0)
      log::Fatalf("unable to set flags ({}) for descriptor {}: {}", flags, fd, std::strerror(errno));
  }
}

core::Status exec(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::vector<int>& keepFds) {
  // The arrays borrow the strings of args and env, which outlive the call. The const_cast is there
  // because execve takes char* though it does not write through it, and a null must end each
  // array.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  setDescriptorFlags(keepFds, 0);
  // The new image keeps this thread's CPU set, and our own code runs on one
  // CPU only: it gets the full set back, as every child does, so that the
  // next copy remembers the full set as its original one.
  cpu_set_t confined;
  CPU_ZERO(&confined);
  const bool saved = ::sched_getaffinity(0, sizeof confined, &confined) == 0;
  (void)daemon::RestoreOriginalAffinity();
  ::execve(path.c_str(), argv.data(), envp.data());
  // Reached only when execve failed. errno is saved before the calls that undo the preparations
  // can overwrite it.
  const int err = errno;
  if (saved) (void)::sched_setaffinity(0, sizeof confined, &confined);
  setDescriptorFlags(keepFds, FD_CLOEXEC);
  return core::Fail(core::Error::FromErrno("exec " + path, err));
}

// plain.files carries descriptors both ways: the caller's go out in stage 0, and in the daemon
// MakeDaemon has put the received ones there, which are then wrapped and stored in the caller's
// variables. A null entry keeps its place so that index i means the same file in each stage.
core::Result<DaemonOutputs> makeDaemon(const depsPtr& d, DaemonAttr& attr) {
  daemon::DetachSpec plain;
  plain.programName = attr.ProgramName;
  plain.captureOutput = attr.CaptureOutput;
  plain.secretOptions = attr.SecretOptions;
  plain.movedOptionsVariable = attr.MovedOptionsVariable;
  // In stage 0 the caller's files are handed on by descriptor; the later
  // stages receive them, so their variables are still empty there.
  for (file::FilePtr* f : attr.Files) {
    plain.files.push_back(f != nullptr && *f ? daemon::OpenFile{(*f)->OsFile(), (*f)->Name()} : daemon::OpenFile{});
  }
  auto outputs = daemon::MakeDaemon(plain, d->daemonOps);
  if (!outputs) return core::Fail(outputs.error());
  for (size_t i = 0; i < attr.Files.size() && i < plain.files.size(); ++i) {
    if (attr.Files[i] != nullptr) *attr.Files[i] = d->files.NewFromFd(plain.files[i].fd, plain.files[i].name);
  }
  DaemonOutputs out;
  if (outputs->stdoutReader) out.Stdout = d->files.NewFromFd(outputs->stdoutReader->fd, outputs->stdoutReader->name);
  if (outputs->stderrReader) out.Stderr = d->files.NewFromFd(outputs->stderrReader->fd, outputs->stderrReader->name);
  return out;
}

}  // namespace

Table Table::Default(const file::Table& files, const kernel::Table& kernel, Inventory inventory,
                     daemon::DaemonOps daemonOps) {
  auto d = std::make_shared<const deps>(deps{files, kernel, std::move(inventory), std::move(daemonOps)});
  Table t;
  t.Exec = exec;
  t.FindProcess = [d](int pid) { return findProcess(d, pid); };
  t.FindProcsByName = [d](int kind, const std::vector<std::string>& names) { return findProcsByName(d, kind, names); };
  t.Getpid = [] { return static_cast<int>(::getpid()); };
  t.Getppid = [] { return static_cast<int>(::getppid()); };
  t.MakeDaemon = [d](DaemonAttr& attr) { return makeDaemon(d, attr); };
  t.Stage = [d] { return daemon::Stage(d->daemonOps); };
  t.StartProcess = [d](const std::string& path, const std::vector<std::string>& args, const ProcAttr& attr) {
    return startProcess(d, path, args, attr);
  };
  return t;
}

Inventory Inventory::Default() {
  Inventory inv;
  inv.ScanNames = inventory::ScanProcessNames;
  inv.ExecutablePath = inventory::ExecutablePath;
  inv.ProcessArgs = inventory::ProcessArgs;
  inv.ParentPid = inventory::ParentPid;
  inv.ExecutableFilePath = inventory::ExecutableFilePath;
  inv.Bindings = [](int pid, int ppid, const std::string& name, bool sortBinds) {
    return inventory::GetProcessBindings(pid, ppid, name, sortBinds);
  };
  inv.DumpListeners = inventory::DumpListeners;
  return inv;
}

Inventory Inventory::WithBindings(BindingsLookup lookup) const {
  Inventory inv = *this;
  if (lookup) inv.Bindings = std::move(lookup);
  return inv;
}

Inventory Inventory::WithScanReuse(core::Clock& clock, core::Duration window) const {
  // Held by shared pointer, so copies of the inventory, and of the function in it, share one scan
  // and one mutex. The clock is kept by reference and must outlive them all.
  struct lastScan {
    std::mutex mu;
    std::optional<core::TimePoint> at;
    core::Result<std::vector<inventory::ProcessNames>> table = std::vector<inventory::ProcessNames>();
  };
  Inventory inv = *this;
  inv.ScanNames = [scan = ScanNames, last = std::make_shared<lastScan>(), &clock, window] {
    std::lock_guard lock(last->mu);
    const core::TimePoint now = clock.Now();
    // With a window of one second, a lookup 999 ms after the scan reuses it and one at 1000 ms
    // scans anew. A clock that went back also forces a scan, as the age would otherwise be
    // negative and count as fresh. A failed scan is kept for the window like a good one.
    if (!last->at || now - *last->at >= window || now < *last->at) {
      last->table = scan();
      last->at = now;
    }
    return last->table;
  };
  return inv;
}

Inventory Inventory::WithListenerReuse(core::Clock& clock, core::Duration window) const {
  Inventory inv = *this;
  // Takes DumpListeners as it is now, so that slot must be replaced before this call. A lookup set
  // earlier by WithBindings is dropped, not wrapped.
  inv.Bindings = [shared = std::make_shared<inventory::ListenerReuse>(clock, window, DumpListeners)](
                     int pid, int ppid, const std::string& name, bool sortBinds) {
    return inventory::GetProcessBindings(pid, ppid, name, sortBinds, shared.get());
  };
  return inv;
}

Inventory Inventory::WithContainers(bool containers) const {
  if (containers) return *this;
  Inventory inv = *this;
  // Wraps the lookup of this moment, so this has to come after WithBindings or WithListenerReuse,
  // which would otherwise replace the filter.
  inv.Bindings = [lookup = Bindings](int pid, int ppid, const std::string& name, bool sortBinds) {
    auto found = lookup(pid, ppid, name, sortBinds);
    if (found && !found->Namespace.empty()) {
      log::Debugf("{}, pid {} listens in network namespace {}: containers are not discovered", name, pid,
                  found->Namespace);
      return std::optional<inventory::Bindings>();
    }
    return found;
  };
  return inv;
}

}  // namespace tq::warden::provider::ps

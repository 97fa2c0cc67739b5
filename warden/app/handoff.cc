#include "warden/app/handoff.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/digest/digest.h"
#include "lib/log/log.h"
#include "lib/wire/stream.h"
#include "warden/app/pidfile.h"

namespace tq::warden::app {
namespace {

using provider::file::File;
using provider::file::FilePtr;

// How long the relays of a child's output may still take, once the child is
// gone, to pass on what it wrote last.
constexpr core::Duration kRelayDrainLimit = std::chrono::seconds(1);

// The last element of a slash-separated path.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path == "/" ? path : path.substr(slash + 1));
}

// One of this process's standard descriptors, lent to a child as the same
// descriptor: never closed here, whatever becomes of the wrapper.
class standardStream final : public File {
 public:
  standardStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  core::Status Close() override { return core::Ok(); }
  core::Status Lock(std::function<core::Status()>, std::uint64_t) override { return unsupported(); }
  const std::string& Name() const override { return name_; }
  int OsFile() const override { return fd_; }
  core::Result<size_t> Read(void*, size_t) override { return unsupported(); }
  core::Result<std::vector<std::string>> Readdirnames() override { return unsupported(); }
  core::Result<off_t> Seek(off_t, int) override { return unsupported(); }
  core::Result<struct stat> Stat() override { return unsupported(); }
  core::Status TryLock() override { return unsupported(); }
  core::Status Unlock() override { return unsupported(); }
  core::Result<size_t> Write(const void*, size_t) override { return unsupported(); }

 private:
  tl::unexpected<core::Error> unsupported() const { return core::Fail(name_ + ": only lent to a child"); }
  int fd_;
  std::string name_;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string hexSum(provider::ps::Process& proc, digest::HashPtr hash) {
  auto sum = proc.Sum(*hash);
  return sum ? digest::Hex(*sum) : std::string();
}

// The relay of one of a child's output streams and the signal of its end.
struct relay {
  core::Notification done;
  std::jthread task;
};

void relayLines(log::Reader& reader, int pid, const std::string& name, const std::stop_token& stop) {
  const std::string prefix = fmt::format("[{}] pid[{}] ({})  ", log::String(log::LogLevel::Warn), pid, name);
  // True while dropping the rest of a line that was too long. The stream is
  // still drained: a child blocked on a full pipe would never report back.
  bool skipping = false;
  auto tooLong = [&] {
    if (!skipping) log::Warnf("error reading {} stream: {}", name, log::ErrTokenTooLong.Message());
  };
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (skipping || line.size() > log::kMaxStreamLine) {
      tooLong();
      skipping = false;  // the next line is whole again
      return;
    }
    log::Output(prefix + std::string(line));
  };
  std::string pending;
  std::vector<char> chunk(log::kMaxStreamLine);
  while (!stop.stop_requested()) {
    auto n = reader.Read(chunk.data(), chunk.size());
    if (!n) {
      log::Warnf("error reading {} stream: {}", name, n.error().Message());
      return;
    }
    if (*n == 0) {
      if (!pending.empty()) deliver(pending);
      return;
    }
    pending.append(chunk.data(), *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      deliver(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    if (pending.size() > log::kMaxStreamLine) {
      pending.clear();
      tooLong();
      skipping = true;
    }
  }
}

}  // namespace

// --- the new copy's side ------------------------------------------------------

std::string ParentMarker(int pid) {
  const std::string parent = fmt::format("parent:{}", pid);
  return fmt::format("{},sum:{}", parent, digest::MD5Hex(parent));
}

StartedBy ParseParentMarker(std::string_view marker, int pid, int ppid) {
  constexpr std::string_view kParent = "parent:", kSum = ",sum:";
  if (!marker.starts_with(kParent)) return {};
  std::string_view rest = marker.substr(kParent.size());
  int parent = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || end == rest.data()) return {};
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  if (!rest.starts_with(kSum)) return {};
  const std::string_view sum = rest.substr(kSum.size());
  if (sum.empty()) return {};
  for (char c : sum)
    if (std::isspace(static_cast<unsigned char>(c))) return {};
  if (parent != ppid && parent != pid) return {};
  if (digest::MD5Hex(marker.substr(0, marker.rfind(','))) != sum) return {};
  return {true, parent == pid};
}

StartedBy StartedBySupervisor(const provider::env::Table& env, const provider::ps::Table& ps) {
  const std::string marker = env.Getenv(kParentVar);
  if (marker.empty()) return {};
  // Agents started later inherit the environment; an image replaced in place
  // keeps its pid, so the marker would still name their parent.
  (void)env.Setenv(kParentVar, "");
  return ParseParentMarker(marker, ps.Getpid(), ps.Getppid());
}

core::Result<FilePtr> LockFromParent(const provider::file::Table& files, const std::string& lockDir,
                                     const std::string& name) {
  const std::string path = fmt::format("{}/{}", lockDir, name);
  FilePtr lock = files.NewFromFd(kLockFd, path);
  auto held = lock->Stat();
  if (!held) return core::Fail(held.error());
  auto named = files.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, 0);
  if (!named) return core::Fail(named.error());
  auto st = (*named)->Stat();
  (void)(*named)->Close();
  if (!st) return core::Fail(st.error());
  if (!S_ISREG(held->st_mode) || !sameFile(*held, *st))
    return core::Fail(fmt::format("descriptor {} is not the lock file {}", kLockFd, path));
  // Succeeds on the lock the parent took through this same open file.
  if (auto locked = lock->TryLock(); !locked) return core::Fail(locked.error());
  return lock;
}

OutputReaders StreamsFromParent(const provider::file::Table& files) {
  return {files.NewFromFd(4, "stdout"), files.NewFromFd(5, "stderr")};
}

bool StopWithParent(int parentPid) {
  // Set first, then looked at: a parent that ended in between is seen here.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  return ::getppid() == parentPid;
}

core::Status SyncWithParent(const provider::Tables& tables, const std::string& version, bool foreground,
                            const std::string& pidfile) {
  (void)::prctl(PR_SET_PDEATHSIG, 0);
  FilePtr toParent = tables.file.NewFromFd(foreground ? 4 : 6, "|0");
  FilePtr fromParent = tables.file.NewFromFd(foreground ? 5 : 7, "|1");
  auto fail = [&](std::string message) -> core::Status {
    log::Warn(message);
    tables.sys.Exit(1);
    return core::Fail(std::move(message));
  };
  auto self = tables.ps.FindProcess(tables.ps.Getpid());
  if (!self) return fail("syncWithParent child unable to find itself; exiting");
  ProgramSpec report{hexSum(**self, digest::NewMD5()), hexSum(**self, digest::NewSHA256()), version};

  log::Debug("syncWithParent sending OK");
  if (auto sent = wire::RecordWriter(toParent->OsFile()).Write(report); !sent)
    return fail(fmt::format("syncWithParent error encoding message: {}; exiting", sent.error().Message()));

  log::Debug("syncWithParent awaiting parent response");
  char discard[256];
  while (true) {
    auto got = fromParent->Read(discard, sizeof discard);
    if (!got) return fail(fmt::format("syncWithParent wait failed: {}; exiting", got.error().Message()));
    if (*got == 0) break;
  }
  if (auto named = ReadPidfile(tables.file, pidfile); named != self->get()->Pid())
    return fail(fmt::format("syncWithParent: the parent ended without handing over (pid file {} names {}); exiting",
                            pidfile, named ? std::to_string(*named) : "no pid"));
  log::Debug("syncWithParent success");
  return core::Ok();
}

std::jthread WriteStream(std::unique_ptr<log::Reader> reader, int pid, std::string name, core::Notification done) {
  return std::jthread([reader = std::move(reader), pid, name = std::move(name), done](std::stop_token stop) {
    {
      std::stop_callback onStop(stop, [&reader] { reader->Interrupt(); });
      relayLines(*reader, pid, name, stop);
    }
    done.Fire();
  });
}

// --- the running copy's side --------------------------------------------------

ChildGuard::ChildGuard(int childPid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, childPid, 0));
  if (pidfd < 0) {
    log::Warnf("handover unguarded: pidfd_open: {}", std::strerror(errno));
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    log::Warnf("handover unguarded: pipe: {}", std::strerror(errno));
    ::close(pidfd);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The guard. Other threads of the parent may hold locks that were
    // copied locked: from here on only calls that take none.
    // Nothing but the pipe and the pidfd stays open, the lock file least of
    // all (they keep their numbers: moving one could land on the other).
    const unsigned low = static_cast<unsigned>(std::min(ends[0], pidfd));
    const unsigned high = static_cast<unsigned>(std::max(ends[0], pidfd));
    if (low > 0) (void)::syscall(SYS_close_range, 0U, low - 1, 0);
    if (high > low + 1) (void)::syscall(SYS_close_range, low + 1, high - 1, 0);
    (void)::syscall(SYS_close_range, high + 1, ~0U, 0);
    char said;
    ssize_t got;
    while ((got = ::read(ends[0], &said, 1)) < 0 && errno == EINTR) {
    }
    if (got == 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::_exit(0);
  }
  ::close(ends[0]);
  ::close(pidfd);
  if (pid < 0) {
    log::Warnf("handover unguarded: fork: {}", std::strerror(errno));
    ::close(ends[1]);
    return;
  }
  pid_ = pid;
  fd_ = ends[1];
  log::Debugf("handover guarded by pid {}", pid);
}

ChildGuard::~ChildGuard() {
  StandDown();
  if (pid_ > 0) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildGuard::StandDown() {
  if (fd_ < 0) return;
  const char standDown = 'k';
  (void)!::write(fd_, &standDown, 1);
  ::close(fd_);
  fd_ = -1;
}

Handoff::Handoff(provider::Tables tables, const config::HandoffConfig& cfg, std::string pidfile, HeldFiles held)
    : tables_(std::move(tables)), cfg_(cfg), pidfile_(std::move(pidfile)), held_(std::move(held)) {}

core::Status Handoff::Restart(const std::string& path, const std::string& sum, const std::string& version,
                              bool forbidRestarts, bool healthCheck) {
  log::Printf("restarting to version {} ({})", version, sum);
  provider::env::EnvironPtr env = tables_.env.ReadOs();
  env->Set(kParentVar, ParentMarker(tables_.ps.Getpid()));
  env->Set("TQ_FOREGROUND", cfg_.Foreground() ? "true" : "false");
  env->Set("TQ_LOCK_DIR", cfg_.LockDir());

  std::vector<std::string> args{baseName(path)};
  const std::vector<std::string> own = tables_.sys.Args();
  if (own.size() > 1) args.insert(args.end(), own.begin() + 1, own.end());

  const bool background = !cfg_.Foreground();
  if (!forbidRestarts || healthCheck) {
    auto checked = NewSuper(path, args, env, sum, version, forbidRestarts, background);
    // A handover that succeeded has ended the process.
    if (!checked || !forbidRestarts) return checked;
  }
  return replace(path, args, *env, background);
}

core::Status Handoff::replace(const std::string& path, const std::vector<std::string>& args,
                              const provider::env::Environ& env, bool background) {
  // The new image finds these by number; if they were elsewhere it would
  // start without its lock, and nothing would be left to go back to.
  std::vector<int> keep{0, 1, 2};
  auto kept = [&keep](const FilePtr& file, int fd, const char* what) -> core::Status {
    if (!file || file->OsFile() != fd)
      return core::Fail(fmt::format("can't replace the running program: {} is not at descriptor {}", what, fd));
    keep.push_back(fd);
    return core::Ok();
  };
  if (auto st = kept(held_.lock, kLockFd, "the lock file"); !st) return st;
  if (background) {
    if (auto st = kept(held_.output.Stdout, 4, "the stdout reader"); !st) return st;
    if (auto st = kept(held_.output.Stderr, 5, "the stderr reader"); !st) return st;
  }
  return tables_.ps.Exec(path, args, env.Entries(), keep);
}

core::Status Handoff::NewSuper(const std::string& path, const std::vector<std::string>& args,
                               const provider::env::EnvironPtr& env, const std::string& sum, const std::string& version,
                               bool forbidRestarts, bool background) {
  if (!held_.lock) return core::Fail("failed to create new supervisor: no lock file to hand on");
  const provider::file::Table& files = tables_.file;
  // Each pipe is (read end, write end); every end closes with its last
  // holder, on whichever way this returns.
  auto toParent = files.Pipe();
  if (!toParent) return core::Fail(fmt::format("can't create child->parent pipe: {}", toParent.error().Message()));
  auto fromParent = files.Pipe();
  if (!fromParent) return core::Fail(fmt::format("can't create parent->child pipe: {}", fromParent.error().Message()));
  std::pair<FilePtr, FilePtr> out, err;
  if (background) {
    auto o = files.Pipe();
    if (!o) return core::Fail(fmt::format("can't create stdout pipe: {}", o.error().Message()));
    out = *o;
    auto e = files.Pipe();
    if (!e) return core::Fail(fmt::format("can't create stderr pipe: {}", e.error().Message()));
    err = *e;
  }

  provider::ps::ProcAttr attr;
  attr.Env = env;
  attr.Files = {std::make_shared<standardStream>(0, "/dev/stdin"),
                background ? out.second : std::make_shared<standardStream>(1, "/dev/stdout"),
                background ? err.second : std::make_shared<standardStream>(2, "/dev/stderr"), held_.lock};
  if (background) {
    attr.Files.push_back(out.first);
    attr.Files.push_back(err.first);
  }
  attr.Files.push_back(toParent->second);
  attr.Files.push_back(fromParent->first);
  auto child = tables_.ps.StartProcess(path, args, attr);
  if (!child) return core::Fail(fmt::format("failed to create new supervisor: {}", child.error().Message()));
  const int pid = (*child)->Pid();
  // Guarded before it is announced: whoever acts on the announcement (a
  // kill of this copy included) finds the new copy already watched.
  ChildGuard guard(pid);
  log::Printf("spawned new supervisor with pid {}", pid);

  std::vector<relay> relays;
  if (background && log::Enabled(log::LogLevel::Warn)) {
    for (auto& [reader, name] : {std::pair{out.first, "stdout"}, std::pair{err.first, "stderr"}}) {
      // The relay owns a descriptor of its own, so it never reads one that
      // was closed and reused meanwhile.
      const int fd = ::fcntl(reader->OsFile(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) continue;
      relay& r = relays.emplace_back();
      r.task = WriteStream(log::FdReader(fd), pid, name, r.done);
    }
  }
  // Only the child may hold its ends: the ends of the pipes then tell when it
  // is gone.
  (void)toParent->second->Close();
  (void)fromParent->first->Close();
  if (background) {
    (void)out.second->Close();
    (void)err.second->Close();
  }

  auto synced = SyncWithChild(*child, sum, version, fromParent->second, toParent->first, forbidRestarts, guard);
  // A child that was refused or checked and ended has its last words
  // drained; one that took over keeps its output, and the relays just stop.
  if (!synced || forbidRestarts) {
    for (auto& r : relays) (void)r.done.WaitFor(tables_.sys.Clock(), kRelayDrainLimit);
  }
  return synced;
}

core::Status Handoff::SyncWithChild(const provider::ps::ProcessPtr& child, const std::string& sum,
                                    const std::string& version, const FilePtr& toChild, const FilePtr& fromChild,
                                    bool forbidRestarts, ChildGuard& guard) {
  (void)toChild;  // closed by its owner; the child goes on when it is
  const core::Duration limit = cfg_.RestartWaitInterval();
  core::Clock& clock = tables_.sys.Clock();

  core::Notification readDone;
  wire::Interrupt stopReading;
  std::mutex errMu;
  std::string errSoFar = "<nil>";
  auto setErr = [&](const core::Status& st) {
    std::lock_guard lock(errMu);
    errSoFar = st ? "<nil>" : st.error().Message();
  };
  std::once_flag killed;
  auto killChild = [&] {
    std::call_once(killed, [&] {
      (void)child->Kill(SIGKILL);
      if (auto state = child->Wait()) {
        std::lock_guard lock(errMu);
        log::Warnf("child process exited with {} (err = {})", (*state)->String(), errSoFar);
      }
      if (!readDone.WaitFor(clock, limit)) {
        // Someone else holds the child's end of the pipe.
        log::Warn("forcing close of child fd");
        stopReading.Fire();
      }
    });
  };

  // Even a check that fails before the child is heard kills it: it would
  // otherwise take our closing the pipe for a handover and carry on beside
  // us.
  auto refuse = [&](std::string message) -> core::Status {
    core::Status refused = core::Fail(std::move(message));
    readDone.Fire();  // nothing is read
    setErr(refused);
    killChild();
    guard.StandDown();
    return refused;
  };
  if (version.empty()) return refuse("syncWithChild called with blank version");
  if (sum.empty()) return refuse("syncWithChild called with blank sum");

  std::atomic<bool> watchdogKilled = false;
  const core::Notification due = tables_.sys.After(limit);
  std::jthread watchdog([&] {
    if (core::WaitAny({&readDone, &due}) == 1) {
      watchdogKilled = true;
      killChild();
    }
  });
  auto report = wire::RecordReader(fromChild->OsFile(), &stopReading).Read<ProgramSpec>();
  readDone.Fire();
  watchdog.join();

  auto verdict = [&]() -> core::Status {
    if (watchdogKilled) return core::Fail(fmt::format("child didn't show up in {}", core::DurationText(limit)));
    if (!report) {
      if (report.error().Is(wire::ErrEndOfStream)) return core::Fail("agent hasn't reported back");
      return core::Fail(fmt::format("error decoding message: {}", report.error().Message()));
    }
    bool sumOK = report->SumSha256 == sum;
    if (!sumOK && report->SumSha256.empty() && !report->Sum.empty()) sumOK = hexSum(*child, digest::NewSHA256()) == sum;
    if (!sumOK)
      return core::Fail(fmt::format("wrong signature: {},{} expected: {}", report->SumSha256, report->Sum, sum));
    if (report->Version != version)
      return core::Fail(fmt::format("wrong version: {} expected: {}", report->Version, version));
    return core::Ok();
  }();

  if (verdict && !forbidRestarts) {
    if (auto written = WriteCustomPidfile(tables_.file, pidfile_, child->Pid()); !written) {
      setErr(written);
      killChild();
      (void)WriteCustomPidfile(tables_.file, pidfile_, tables_.ps.Getpid());
      return core::Fail(fmt::format("cannot write pidfile for {}: {}", child->Pid(), written.error().Message()));
    }
    log::Printf("successful handoff to pid {}, exiting", child->Pid());
    // The pid file names the child: from here on it is the supervisor,
    // whatever becomes of this process. Our end of the pipe closes as this
    // returns: the child's signal to go on, while this process ends.
    guard.StandDown();
    return core::Ok();
  }
  if (verdict) log::Print("health check completed successfully");
  setErr(verdict);
  killChild();
  guard.StandDown();
  return verdict;
}

RestartFunc NewRestartFunc(provider::Tables tables, const config::HandoffConfig& cfg, std::string pidfile,
                           HeldFiles held) {
  auto handoff = std::make_shared<Handoff>(std::move(tables), cfg, std::move(pidfile), std::move(held));
  return [handoff](const std::string& path, const std::string& sum, const std::string& version, bool forbidRestarts,
                   bool healthCheck) { return handoff->Restart(path, sum, version, forbidRestarts, healthCheck); };
}

}  // namespace tq::warden::app

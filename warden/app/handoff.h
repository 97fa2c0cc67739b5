#pragma once
// Handing the running program over to a new executable of itself, with a
// supervisor running at every moment and the single-instance lock held
// throughout.
//
// Handover (the default): the running copy, the parent, starts the new
// executable as a child that inherits the lock file. The child starts up,
// reports its checksums and version over a pipe and waits for the parent's
// end of a second pipe to close. The parent checks the report, writes the
// child's pid into the pid file and exits, which closes that pipe.
//
// Replacement (restarts forbidden): the parent replaces its own image,
// keeping the lock file and its output readers open. With the health check
// it first runs the new executable as a child for the same check and kills
// it.
//
// Descriptors of a child started for a handover or a health check:
//
//   fd  foreground         background
//   0   standard input     standard input
//   1   standard output    stdout pipe, write end
//   2   standard error     stderr pipe, write end
//   3   lock file          lock file
//   4   to the parent      stdout pipe, read end
//   5   from the parent    stderr pipe, read end
//   6   -                  to the parent
//   7   -                  from the parent
//
// A replaced image keeps 0 to 3, and 4 and 5 in background mode: the
// running program must hold its lock at 3 and its output readers at 4 and 5
// (start-up arranges it).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/log/stream.h"
#include "warden/config/views.h"
#include "warden/provider/tables.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::app {

// Set for a new copy: names the copy that started it (ParentMarker).
inline constexpr const char* kParentVar = "__TQ_PARENT";
inline constexpr int kLockFd = 3;

// What a new copy reports to the copy that started it, once.
struct ProgramSpec {
  static constexpr std::string_view kTypeName = "warden.programSpec";
  std::string Sum;        // MD5 of its executable, lower-case hex; empty when unreadable
  std::string SumSha256;  // SHA-256 of it, the same way
  std::string Version;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Sum", r.Sum);
    v("SumSha256", r.SumSha256);
    v("Version", r.Version);
  }
};

// "parent:<pid>,sum:<MD5 hex of "parent:<pid>">".
std::string ParentMarker(int pid);

struct StartedBy {
  bool supervisor = false;  // a previous copy started this process
  bool replaced = false;    // ... by replacing its own image with this one
  bool operator==(const StartedBy&) const = default;
};

// Reads a marker as seen by the process `pid` whose parent is `ppid`. A
// marker that does not parse, names another process or whose digest does
// not fit counts as absent: it was copied from elsewhere.
StartedBy ParseParentMarker(std::string_view marker, int pid, int ppid);
// The marker in this process's environment, which is then cleared so that
// the processes this one starts never see it.
StartedBy StartedBySupervisor(const provider::env::Table& env, const provider::ps::Table& ps);

// The lock file the previous copy handed on as descriptor 3, named
// "<lockDir>/<name>". It must be that file and its lock ours: a marker alone
// would otherwise let any process skip the single-instance lock.
core::Result<provider::file::FilePtr> LockFromParent(const provider::file::Table& files, const std::string& lockDir,
                                                     const std::string& name);

// Readers of this program's own standard output and error.
struct OutputReaders {
  provider::file::FilePtr Stdout;
  provider::file::FilePtr Stderr;
};
// Descriptors 4 ("stdout") and 5 ("stderr"), as a previous copy in
// background mode hands them on.
OutputReaders StreamsFromParent(const provider::file::Table& files);

// In a copy started for a handover, from its first step until its report:
// the end of the parent (killed before the handover) sends this process
// SIGTERM, which ends its start-up at once and frees the lock it inherited
// for the service manager's next start. False when the parent `parentPid`
// has already gone. SyncWithParent lifts it before the report, as the
// parent's exit is then the expected end of the handshake.
bool StopWithParent(int parentPid);

// The child's half of the handshake: reports this executable's digests and
// `version` to the parent, then waits for the parent to close its pipe. A
// failure is logged and ends the process with status 1 (through the sys
// table's Exit; the error is returned only when that comes back).
//
// The pipe ends when the parent exits, whether it accepted the report or was
// killed before it could: only a parent that accepted has written this
// copy's pid into `pidfile` first. A copy the parent never accepted ends
// too (status 1), so that the service manager's next start takes the lock
// and adopts the agents, rather than finding the lock held by a copy it
// does not know and giving up ("another instance").
core::Status SyncWithParent(const provider::Tables& tables, const std::string& version, bool foreground,
                            const std::string& pidfile);

// Relays the lines of a child's output stream into the log, whatever the
// level, as "[WARN] pid[<pid>] (<name>)  <line>", until the end of the
// stream or a stop. `done` fires when the task has ended.
[[nodiscard]] std::jthread WriteStream(std::unique_ptr<log::Reader> reader, int pid, std::string name,
                                       core::Notification done);

// What the running program holds that a replaced image keeps.
struct HeldFiles {
  provider::file::FilePtr lock;  // at descriptor 3
  OutputReaders output;          // at 4 and 5 in background mode; null in the foreground
};

// Replaces the running program with the executable at `path`, which must
// have the SHA-256 checksum `sum` and report `version`. Success means a new
// copy took over (the pid file names it): this process ends, with status 0,
// as soon as it can. A replacement does not come back.
// (The supervisor's restart operation.)
using RestartFunc = supervisor::RestartFunc;

// A new copy held on a leash until this process decides about it. A tiny
// forked process waits on a pipe from this one: when this process ends
// without having said anything (killed during the handover), the guard
// kills the new copy, which would otherwise hold the inherited lock for as
// long as it runs (for ever, for a release that never reports), so that
// the service manager's next start could not take it. This process says
// "stand down" once the pid file names the accepted copy, or once it has
// killed a refused one itself. The guard reaches the copy through a pidfd,
// never by a pid that could be reused. Without pidfds or fork the handover
// goes on unguarded, as before.
class ChildGuard {
 public:
  ChildGuard() = default;
  explicit ChildGuard(int childPid);
  ~ChildGuard();
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // The guard ends without touching the copy (it is waited for when this
  // object goes; a process that exits first leaves it to init).
  void StandDown();

 private:
  int pid_ = -1;  // the guard process
  int fd_ = -1;   // our end of its pipe
};

class Handoff {
 public:
  // `pidfile` receives the new copy's pid; the clock, the exit and the
  // program's arguments come from `tables.sys`.
  Handoff(provider::Tables tables, const config::HandoffConfig& cfg, std::string pidfile, HeldFiles held);

  core::Status Restart(const std::string& path, const std::string& sum, const std::string& version, bool forbidRestarts,
                       bool healthCheck);
  // Starts `path` as a child for a handover (or, with forbidRestarts, a
  // health check) and runs the parent's half of the handshake with it.
  core::Status NewSuper(const std::string& path, const std::vector<std::string>& args,
                        const provider::env::EnvironPtr& env, const std::string& sum, const std::string& version,
                        bool forbidRestarts, bool background);
  // The parent's half: waits at most restart-wait-interval for the child's
  // report and checks it. The child is killed on every return.
  // `guard` stands down once the child is accepted or killed.
  core::Status SyncWithChild(const provider::ps::ProcessPtr& child, const std::string& sum, const std::string& version,
                             const provider::file::FilePtr& toChild, const provider::file::FilePtr& fromChild,
                             bool forbidRestarts, ChildGuard& guard);

 private:
  core::Status replace(const std::string& path, const std::vector<std::string>& args, const provider::env::Environ& env,
                       bool background);

  const provider::Tables tables_;
  const config::HandoffConfig& cfg_;
  const std::string pidfile_;
  const HeldFiles held_;
};

// The restart operation handed to the supervisor. `cfg` must outlive it.
RestartFunc NewRestartFunc(provider::Tables tables, const config::HandoffConfig& cfg, std::string pidfile,
                           HeldFiles held);

}  // namespace tq::warden::app

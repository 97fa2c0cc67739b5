#pragma once
// The `ps` operation table: starting, finding and replacing processes, and
// the daemon stages. A Process record tells what the kernel knows of one
// process and caches its executable's digest and its exit state.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/daemon/ops.h"
#include "lib/digest/digest.h"
#include "lib/inventory/bindings.h"
#include "warden/provider/env/env.h"
#include "warden/provider/file/file.h"

namespace tq::warden::provider::ps {

using Signal = int;

// Kill or IsAlive after Wait has reaped the process: its pid may already
// name another one ("process already finished").
extern const core::Error ErrProcessDone;

// How a process ended.
class ProcessState {
 public:
  virtual ~ProcessState() = default;
  virtual bool Exited() const = 0;  // ended by exit (not by a signal)
  // "exit status 1", "signal: killed", "signal: aborted (core dumped)", ...
  virtual std::string String() const = 0;
  virtual bool Success() const = 0;  // exited with status 0
  virtual int Sys() const = 0;       // the platform's wait status
};
using ProcessStatePtr = std::shared_ptr<const ProcessState>;

class Process {
 public:
  virtual ~Process() = default;
  virtual const std::vector<std::string>& Args() const = 0;  // argument 0 included
  virtual std::string BaseName() const = 0;                  // last element of Name
  // Signal 0 reaches the pid.
  virtual bool IsAlive() = 0;
  // The platform error on failure (ESRCH: no such process), ErrProcessDone
  // once Wait has reaped it.
  virtual core::Status Kill(Signal sig) = 0;
  // The executable's path: the one it was started with, or the kernel's.
  virtual const std::string& Name() const = 0;
  // The parent's pid when it was built (this program for started processes);
  // 0 when unknown.
  virtual int PPid() const = 0;
  virtual int Pid() const = 0;
  // Digest of the running executable. The last digest is cached and handed
  // out again for a hash of the same kind.
  virtual core::Result<digest::Bytes> Sum(digest::Hash& hash) = 0;
  // The text form of its listening TCP addresses ("" when none), through
  // the bindings lookup chosen at start-up. The int is not used.
  virtual std::string TCPBindings(int unused, bool sortBinds) = 0;
  // Waits for the process to end, once; every later call (from any thread)
  // returns the same answer. A process that is not our child gives ECHILD.
  virtual core::Result<ProcessStatePtr> Wait() = 0;
  virtual std::string String() const = 0;  // "<argument 0>:<pid>"
};
using ProcessPtr = std::shared_ptr<Process>;

struct ProcAttr {
  std::string Dir;      // empty: this process's working directory
  env::EnvironPtr Env;  // null: the child inherits this process's environment
  // Entry i becomes descriptor i of the child (a null entry stays closed);
  // the child gets no other descriptors.
  std::vector<file::FilePtr> Files;
};

struct DaemonAttr {
  std::string ProgramName;  // argv[0] of the re-executed copies; empty keeps ours
  bool CaptureOutput = false;
  // Stage 0: the files to hand on (descriptors 3, 4, ...). In the daemon each
  // variable is set to the file received; every stage passes as many.
  std::vector<file::FilePtr*> Files;
  // Options carried by the environment instead of the command line (see
  // daemon::DetachSpec::secretOptions): name, variable.
  std::vector<std::pair<std::string, std::string>> SecretOptions;
  // Lists the options so moved (see daemon::DetachSpec::movedOptionsVariable).
  std::string MovedOptionsVariable;
};

struct DaemonOutputs {
  // With CaptureOutput: readers of the daemon's own standard output and
  // error, named "stdout" and "stderr"; null otherwise.
  file::FilePtr Stdout;
  file::FilePtr Stderr;
};

// Kinds of FindProcsByName: bit 1 compares full paths (else base names, of
// the executable or of the name the process was started by);
// bit 0 accepts a process the kernel keeps no path for, by its name alone.
inline constexpr int kMatchFallback = 1;
inline constexpr int kMatchFullPath = 2;

// Listening addresses of a process: pid, parent pid, base name (for log
// lines), sort flag; none when it listens nowhere or they cannot be read.
using BindingsLookup =
    std::function<std::optional<tq::inventory::Bindings>(int pid, int ppid, const std::string& name, bool sortBinds)>;

// The process facts the table's operations are built on, lib/inventory's by
// default. Tests replace single slots to stage processes the kernel will
// not produce on demand.
struct Inventory {
  // Every process with its executable's base name and its short name
  // (inventory::ScanProcessNames); lookups by name match on it.
  std::function<core::Result<std::vector<inventory::ProcessNames>>()> ScanNames;
  // ErrSysctlNoEntry when the kernel keeps no path for the process.
  std::function<core::Result<std::string>(int pid)> ExecutablePath;
  std::function<core::Result<std::vector<std::string>>(int pid)> ProcessArgs;
  std::function<core::Result<int>(int pid)> ParentPid;
  // Where the running image can be read even after the file was replaced.
  std::function<std::string(int pid)> ExecutableFilePath;
  // Behind Process::TCPBindings: direct by default, the process helper's
  // when start-up chooses it.
  BindingsLookup Bindings;
  // One dump of this network namespace's listening sockets
  // (inventory::DumpListeners), for the direct lookup built by
  // WithListenerReuse.
  std::function<core::Result<inventory::platform::ListenerTable>()> DumpListeners;

  static Inventory Default();
  // The same with `lookup` behind TCPBindings (empty: this one's).
  Inventory WithBindings(BindingsLookup lookup) const;
  // The same, answering lookups by name that come within `window` of a scan
  // from that scan: the drivers of one discovery round then share one pass
  // over the process table. A process started since is found next time.
  Inventory WithScanReuse(core::Clock& clock, core::Duration window) const;
  // The same with the direct lookup behind TCPBindings, answering the
  // lookups that come within `window` of a dump of the listening sockets
  // from that dump: the drivers of one discovery round then share one. A
  // server that starts listening since is found by the same round when it
  // held no listener the dump knew (see platform::ListeningSockets), else
  // by the next one.
  Inventory WithListenerReuse(core::Clock& clock, core::Duration window) const;
  // The same, answering no bindings for a process in another network
  // namespace (a container) unless `containers`.
  Inventory WithContainers(bool containers) const;
};

struct Table {
  // Replaces this process's image, keeping `keepFds` open across it. Returns
  // only on failure (the descriptors are close-on-exec again then); a
  // descriptor whose flags cannot be changed ends the program.
  std::function<core::Status(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::vector<int>& keepFds)>
      Exec;
  std::function<core::Result<ProcessPtr>(int pid)> FindProcess;
  // For every name in turn, the processes running it (see kMatch...), in
  // the process table's order, each process once. Never fails: what cannot
  // be read is skipped.
  std::function<std::vector<ProcessPtr>(int kind, const std::vector<std::string>& names)> FindProcsByName;
  std::function<int()> Getpid;
  std::function<int()> Getppid;
  // Detaches by re-executing twice; returns only in the daemon, or with an
  // error in stage 0.
  std::function<core::Result<DaemonOutputs>(DaemonAttr& attr)> MakeDaemon;
  std::function<int()> Stage;
  std::function<core::Result<ProcessPtr>(const std::string& path, const std::vector<std::string>& args,
                                         const ProcAttr& attr)>
      StartProcess;

  // The real operations; processes found or started read their digests
  // through `files` and their facts through `inventory`.
  // `daemonOps` are the operations of detaching.
  static Table Default(const file::Table& files = file::Table::Default(),
                       const kernel::Table& kernel = kernel::Table::Default(),
                       Inventory inventory = Inventory::Default(),
                       daemon::DaemonOps daemonOps = daemon::DefaultDaemonOps());
};

}  // namespace tq::warden::provider::ps

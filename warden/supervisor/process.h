#pragma once
// The supervisor's processes: the provider's process records, watched on the
// supervisor's event loop. No thread waits for a process: the kernel says
// when one has ended (a pidfd, readable once it has, for the agents we
// started and the ones we adopted alike), and a stop escalates on the loop's
// clock: SIGTERM, then SIGKILL when the process is still there after the
// kill delay. A child is reaped as soon as it ends, whoever still wants it.
//
// Where a process cannot be watched through a descriptor (the kernel has no
// pidfd for it), the loop looks every kFallbackPoll instead.
//
// Threads: Args, BaseName, Name, Pid, Sum and IsAlive from any thread; the
// rest only on the loop's thread. Processes are made on any thread (a worker
// starts the agents) and watched from the first Kill or OnExit. `Processes`
// must outlive every process it made, and the loop must outlive it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/core/unique_fd.h"
#include "lib/digest/digest.h"
#include "lib/rt/loop.h"
#include "warden/provider/ps/ps.h"

namespace tq::warden::supervisor {

// Between SIGTERM and SIGKILL, for every process.
inline constexpr core::Duration kKillDelay = std::chrono::seconds(6);
// How often a process without a pidfd is looked at.
inline constexpr core::Duration kFallbackPoll = std::chrono::milliseconds(20);

// What to start: working directory (empty: ours), environment (null: ours)
// and descriptors (entry i becomes descriptor i of the child).
using ProcAttr = provider::ps::ProcAttr;

// A descriptor that becomes readable once process `pid` has ended: a pidfd
// (PidFd); tests give descriptors they make readable themselves.
using ExitFdFunc = std::function<core::Result<core::UniqueFd>(int pid)>;
core::Result<core::UniqueFd> PidFd(int pid);

class Processes;

class Process {
 public:
  virtual ~Process() = default;
  virtual const std::vector<std::string>& Args() const = 0;
  virtual std::string BaseName() const = 0;
  virtual bool IsAlive() = 0;
  virtual const std::string& Name() const = 0;
  virtual int Pid() const = 0;
  virtual core::Result<digest::Bytes> Sum(digest::Hash& hash) = 0;

  // Starts the escalating stop once; every call returns the same signal,
  // fired on the loop once the process is gone.
  virtual core::Notification Kill() = 0;
  // Runs `fn` on the loop once the process has ended (a child reaped
  // first); in the next pass when it has already.
  virtual void OnExit(std::function<void()> fn) = 0;
  virtual bool Exited() const = 0;
  // How it ended ("exit status 1", "signal: killed"); "unknown" until then,
  // and for a process that is not our child.
  virtual std::string ExitText() const = 0;
};
using ProcessPtr = std::shared_ptr<Process>;

// Makes the supervisor's processes through the provider's `ps` slots and
// watches them on `loop`.
class Processes {
 public:
  Processes(provider::ps::Table ps, rt::Loop& loop, ExitFdFunc exitFd = PidFd);
  ~Processes();
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Any thread. Through StartProcess: a child.
  core::Result<ProcessPtr> StartProcess(const std::string& path, const std::vector<std::string>& args,
                                        const ProcAttr& attr);
  // Any thread. Through FindProcess and FindProcsByName: not children.
  core::Result<ProcessPtr> FindProcess(int pid);
  std::vector<ProcessPtr> FindProcsByName(int kind, const std::vector<std::string>& names);

  // Processes watched now (their end not seen yet).
  std::size_t Watched() const { return watched_.size(); }

 private:
  friend class watchedProcess;
  struct exitState;
  ProcessPtr wrap(provider::ps::ProcessPtr proc, bool isChild);
  // Loop thread: watches the process of `state` until it ends.
  void watch(const std::shared_ptr<exitState>& state);
  void ended(std::uint64_t id);
  void poll(std::uint64_t id);

  provider::ps::Table ps_;
  rt::Loop& loop_;
  ExitFdFunc exitFd_;
  std::uint64_t nextId_ = 1;
  struct watching {
    std::shared_ptr<exitState> state;
    rt::Watch watch;
    rt::Timer poll;
    rt::Timer kill;  // the SIGKILL of an escalating stop
  };
  std::map<std::uint64_t, watching> watched_;
};

}  // namespace tq::warden::supervisor

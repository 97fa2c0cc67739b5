#pragma once
// The supervisor's processes: the provider's process records with an
// escalating stop. Kill sends SIGTERM and, when the process is still alive
// after the kill delay on the clock, SIGKILL; it returns a one-shot signal
// that fires once the process is known to be gone. Processes started here
// are children and are waited for; found ones are polled with signal 0.

#include <memory>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/digest/digest.h"
#include "warden/provider/ps/ps.h"

namespace tq::warden::supervisor {

// Between SIGTERM and SIGKILL, for every process.
inline constexpr core::Duration kKillDelay = std::chrono::seconds(6);
// How often a found process (not our child) is checked once stopped.
inline constexpr core::Duration kPollInterval = std::chrono::milliseconds(20);

// What to start: working directory (empty: ours), environment (null: ours)
// and descriptors (entry i becomes descriptor i of the child).
using ProcAttr = provider::ps::ProcAttr;

class Process {
 public:
  virtual ~Process() = default;
  virtual const std::vector<std::string>& Args() const = 0;
  virtual std::string BaseName() const = 0;
  virtual bool IsAlive() = 0;
  // Starts the escalating stop once; every call returns the same signal,
  // fired when the process is gone.
  virtual core::Notification Kill() = 0;
  virtual const std::string& Name() const = 0;
  virtual int Pid() const = 0;
  virtual core::Result<digest::Bytes> Sum(digest::Hash& hash) = 0;
  // The exit state, cached: every call gets the same answer. ECHILD for a
  // process that is not our child.
  virtual core::Result<provider::ps::ProcessStatePtr> Wait() = 0;
};
using ProcessPtr = std::shared_ptr<Process>;

// Wraps a provider process. `isChild`: started by this program, so the stop
// waits for it; otherwise it is polled every `pollInterval` of `clock`. The
// kill delay is measured on `clock`, which must outlive every stop begun.
ProcessPtr NewProcess(provider::ps::ProcessPtr process, bool isChild, core::Duration pollInterval, core::Clock& clock);

// The constructors of supervisor processes, over the `ps` table's slots.
class Processes {
 public:
  Processes(provider::ps::Table ps, core::Clock& clock);

  // Through StartProcess: a child.
  core::Result<ProcessPtr> StartProcess(const std::string& path, const std::vector<std::string>& args,
                                        const ProcAttr& attr) const;
  // Through FindProcess: not a child, polled every `pollInterval`
  // (kPollInterval when zero).
  core::Result<ProcessPtr> FindProcess(int pid, core::Duration pollInterval) const;
  // Through FindProcsByName: none a child, each polled every kPollInterval.
  std::vector<ProcessPtr> FindProcsByName(int kind, const std::vector<std::string>& names) const;

 private:
  provider::ps::Table ps_;
  core::Clock& clock_;
};

}  // namespace tq::warden::supervisor

#pragma once
// An instance: one agent program running for one monitored host. While it is
// managed, exactly one process of the agent runs for it: the instance takes
// the instance's lock file, starts the agent with the lock as its
// descriptor 3, learns when the agent ended (its process watched on the
// supervisor's loop, and the lock come free) and starts a new agent after a
// back-off that grows while the agent keeps exiting soon after its start.
//
// An instance is a state machine on the supervisor's loop:
//
//   Stopped ──Manage──▶ Locking ──lock taken──▶ BackingOff ──wait over──▶ Starting
//      ▲  (a process it    │ ▲                      ▲                       │ started
//      │   knows: Running  │ │ lock busy: tries     │ the process ended     ▼
//      │   or Adopted)     │ │ again every tick     └── Stopping ◀── Running / Adopted
//      │                   ▼ │                          (lock free)   (lock free or
//   Unmanage or Kill from any managed state              Restart: the agent is stopped)
//
// Starting hands the start (which may install the executable again) to a
// worker; everything else runs on the loop. The lock-file check is a timer
// of the loop on the whole seconds (with the default lock poll interval),
// shared with every other instance.
//
// Threads: InstanceSafe's operations from any thread (command handlers);
// everything else only on the loop's thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/core/time.h"
#include "lib/rt/loop.h"
#include "lib/rt/workers.h"
#include "warden/config/views.h"
#include "warden/event/event.h"
#include "warden/provider/env/env.h"
#include "warden/provider/file/file.h"
#include "warden/provider/ps/ps.h"
#include "warden/provider/sys/sys.h"
#include "warden/status/status_file.h"
#include "warden/supervisor/process.h"
#include "warden/supervisor/program.h"

namespace tq::warden::supervisor {

// The wait before restarting an agent, by the number of restarts in a row
// (capped at the last entry).
inline constexpr std::array<core::Duration, 10> kRestartBackoff = {
    std::chrono::milliseconds(100),   std::chrono::milliseconds(250),   std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000),  std::chrono::milliseconds(2000),  std::chrono::milliseconds(4000),
    std::chrono::milliseconds(10000), std::chrono::milliseconds(30000), std::chrono::milliseconds(60000),
    std::chrono::milliseconds(180000)};
// An agent that ran this long is restarted at once, and the count starts over.
inline constexpr core::Duration kBackoffResetAfter = std::chrono::seconds(120);
// The wait before trying a lock file again after an error.
inline constexpr core::Duration kLockRetryDelay = std::chrono::seconds(1);
// The warning event sent before every tenth restart in a row.
inline constexpr const char* kRestartLoopEvent = "Restart Loop";

extern const core::Error ErrUnmanaged;  // "unmanaged"

enum class InstanceState {
  kStopped,     // not managed: nothing is done for it (a process it let go may still run)
  kAdopted,     // managed; an earlier copy's agent runs; ours starts once it has ended
  kRunning,     // managed; our agent runs and holds the lock
  kLocking,     // managed; no process of ours; the lock is tried again on every tick
  kStopping,    // managed; the lock came free or a restart was asked: the agent is being stopped
  kBackingOff,  // managed; the lock is ours; waiting before the next start
  kStarting,    // managed; a worker starts the agent with our lock
};
const char* StateName(InstanceState state);

// The read-only view of an instance handed to command handlers, safe from
// any thread.
class InstanceSafe {
 public:
  virtual ~InstanceSafe() = default;
  virtual std::uint64_t HostID() const = 0;
  virtual bool Managed() = 0;
  virtual const std::string& Name() const = 0;
  // The agent's pid while managed; ErrUnmanaged otherwise, or while it has
  // no process.
  virtual core::Result<int> Pid() = 0;
};

class Instance : public InstanceSafe {
 public:
  // Unmanages the instance and stops its process: the signal fires when the
  // process is gone; none without a process.
  virtual std::optional<core::Notification> Kill() = 0;
  // Keeps a process running from now on; a restart asked for while
  // unmanaged is carried out now.
  virtual void Manage() = 0;
  // Stops the current process so that a new one starts (the agent's
  // executable was replaced, or the service asked); while unmanaged, only
  // remembers it for the next Manage.
  virtual void Restart() = 0;
  // Lets the process go: it keeps running, and nothing more is done for it.
  virtual void Unmanage() = 0;
  virtual InstanceState State() const = 0;
  // Runs `fn` on the loop once no process of the instance runs (in the next
  // pass when none does now).
  virtual void WhenGone(std::function<void()> fn) = 0;
  // The view handed to other threads; it outlives the instance.
  virtual std::shared_ptr<InstanceSafe> View() = 0;
};

// What an instance works with.
struct InstanceTables {
  provider::file::Table file;  // the lock file and its directory; which configuration files exist
  provider::env::Table env;    // ReadOs: the environment agents start from
  provider::ps::Table ps;      // Getpid, for the log prefixes
  provider::sys::Table sys;    // Now
};

// Where an instance runs: its loop, and the workers that start its agents.
struct InstanceRuntime {
  rt::Loop& loop;
  rt::Executor& workers;
};

// A new instance, unmanaged. `initial` is an agent process found running
// for it (adopted), or null: once managed, the instance keeps it until it
// has ended (or let go of the lock), then starts its own. `cfg`, `events`,
// `status` and the runtime must outlive the instance.
std::shared_ptr<Instance> NewInstance(std::string name, std::uint64_t host, std::shared_ptr<Program> prg,
                                      ProcessPtr initial, config::InstanceConfig& cfg, InstanceTables tables,
                                      event::Sender& events, status::Sink& status, InstanceRuntime runtime);

// The host an agent process works for: the first argument after argument 0
// that is "--host-id=" directly followed by decimal digits that fit in 64
// bits (anything after them is ignored).
std::optional<std::uint64_t> HostIDArgument(const std::vector<std::string>& args);

// The lock file of agent `name` for `host`: "<lockDir>/<name>_<host>".
std::string LockFilePath(const std::string& lockDir, const std::string& name, std::uint64_t host);

// The agent's arguments: "--host-id=<host>", and when the configuration file
// list is not the default one, "--config-file=" with the list's entries
// (the program's own name replaced by `name` in each) that name existing
// files, joined with "," (left out when none does).
std::vector<std::string> AgentArguments(const std::string& name, std::uint64_t host, const config::InstanceConfig& cfg,
                                        const provider::file::Table& files);

}  // namespace tq::warden::supervisor

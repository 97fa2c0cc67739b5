#pragma once
// An instance: one agent program running for one monitored host. While it is
// managed, a manager task keeps exactly one process of the agent alive: it
// takes the instance's lock file, starts the agent with the lock as its
// descriptor 3, waits until the lock comes free (the agent ended) and starts
// a new agent after a back-off that grows while the agent keeps exiting
// soon after its start.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/core/time.h"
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
// Back-off waits are cut into slices of at most this, between which the
// manager looks whether it is still wanted.
inline constexpr core::Duration kSleepSlice = std::chrono::seconds(10);
// The wait before trying a lock file again after an error.
inline constexpr core::Duration kLockRetryDelay = std::chrono::seconds(1);
// The warning event sent before every tenth restart in a row.
inline constexpr const char* kRestartLoopEvent = "Restart Loop";

extern const core::Error ErrUnmanaged;  // "unmanaged"

// The read-only view of an instance handed to command handlers.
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

class Instance : public InstanceSafe, public UpdateSubscriber {
 public:
  // Unmanages the instance and stops its process: the signal fires when the
  // process is gone; none without a process.
  virtual std::optional<core::Notification> Kill() = 0;
  // Keeps a process running from now on (starts the manager task unless it
  // runs); a restart asked for while unmanaged is carried out now.
  virtual void Manage() = 0;
  // ProgramUpdated (the agent's executable was replaced) is Restart.
  // Stops the current process so that the manager starts a new one; while
  // unmanaged, only remembers it for the next Manage.
  virtual void Restart() = 0;
  // The manager lets go at its next look; the process keeps running.
  virtual void Unmanage() = 0;
};

// What an instance works with.
struct InstanceTables {
  provider::file::Table file;  // the lock file and its directory; which configuration files exist
  provider::env::Table env;    // ReadOs: the environment agents start from
  provider::ps::Table ps;      // Getpid, for the log prefixes
  provider::sys::Table sys;    // Now and Sleep
};

// A new instance, unmanaged. `initial` is an agent process found running
// for it (adopted), or null: the manager, once started, keeps it until it
// has the lock file (the process ended or was stopped), then starts its own.
// `cfg` and `events` must outlive every manager task.
std::shared_ptr<Instance> NewInstance(std::string name, std::uint64_t host, std::shared_ptr<Program> prg,
                                      ProcessPtr initial, config::InstanceConfig& cfg, InstanceTables tables,
                                      event::Sender& events, status::Sink& status = status::NoStatus());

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

#pragma once
// The supervisor keeps the agent processes on the machine equal to what the
// service asks for. Every poll interval it fetches the agent list of its OS
// host, checks its own release first, adopts or stops agents left running by
// an earlier copy, removes instances no longer wanted, creates new ones,
// brings every agent program to its wanted release (all or none), and then
// manages all instances, restarts those the service flags and passes on
// pending commands. It starts and stops the background services with itself.
//
// It lives on an event loop it is given (rt::Loop): the configuration cycle
// is a sequence of named phases, each begun in one place,
//
//   Idle ─poll─▶ Listing ─▶ [CheckingSelf ─▶ HandingOver] ─▶ Adopting ─▶ StoppingAgents ─▶ Updating ─▶ Idle
//
// and everything that blocks (the API call, digests, downloads, installs,
// the handover) is a job of the workers whose result comes back to the loop.
// A phase that makes no progress for the stall limit (a job that never
// returns) is taken for a wedged supervisor: it hands over to a new copy
// of itself, which adopts the agents.
//
// Threads: GetInstance, HostID, IsOsAgent, Stop and Wait from any thread
// (Wait never from the loop's); Start from one thread before the loop runs
// or on it; Phase and Report on the loop's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/apiclient/client.h"
#include "lib/core/error.h"
#include "lib/rt/loop.h"
#include "lib/rt/workers.h"
#include "warden/config/views.h"
#include "warden/event/event.h"
#include "warden/provider/env/env.h"
#include "warden/provider/file/file.h"
#include "warden/provider/ps/ps.h"
#include "warden/provider/sys/sys.h"
#include "warden/service/service.h"
#include "warden/supervisor/api_config.h"
#include "warden/supervisor/backoff.h"
#include "warden/supervisor/instance.h"
#include "warden/supervisor/process.h"
#include "warden/supervisor/program.h"

namespace tq::warden::supervisor {

struct StopReport {
  bool serviceStop = false;
  std::string reason;
  // Set when the main loop ended on an unexpected failure rather than a
  // stop asked for: its text. The agents are left running for the next
  // copy to adopt.
  std::optional<std::string> failure;
  // Set when a new copy of the program took over: it holds the pid file and
  // runs the agents now; this process only ends, quietly.
  bool handedOver = false;
};

extern const core::Error ErrUnknownInstance;  // "unknown instance"

enum class CyclePhase {
  kIdle,            // waiting for the next poll
  kListing,         // the agent list is asked for
  kCheckingSelf,    // this program's own release is checked (and installed)
  kHandingOver,     // a new copy of this program is being handed the agents
  kAdopting,        // agents of an earlier copy are looked for
  kStoppingAgents,  // agents no longer wanted (or not verifiable) are being stopped
  kUpdating,        // the agents' programs are brought to their releases
  kShuttingDown,    // a stop was asked: agents (when asked) and services are stopped
  kStopped,
};
const char* PhaseName(CyclePhase phase);

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // The instance of `agent` for `host`, for command handlers.
  virtual core::Result<std::shared_ptr<InstanceSafe>> GetInstance(std::uint64_t host, const std::string& agent) = 0;
  virtual std::uint64_t HostID() const = 0;
  virtual bool IsOsAgent(const std::string& name) const = 0;
  // Starts the services (which may take long: their first API calls), then
  // the cycles on the loop.
  virtual core::Status Start() = 0;
  // Asks the supervisor to stop; serviceStop also stops the agents.
  virtual void Stop(bool serviceStop, std::string reason) = 0;
  // Blocks until the supervisor has stopped (at once when it never ran).
  virtual StopReport Wait() = 0;
  // The loop ended on a failure nobody expected (an exception out of a
  // callback): the supervisor counts as stopped, with `what` in its report;
  // the agents are left running for the next copy to adopt. Any thread.
  virtual void Failed(const std::string& what) = 0;
  virtual CyclePhase Phase() const = 0;
  // The instances now, by (agent, host).
  virtual std::map<InstanceID, std::shared_ptr<Instance>> Instances() const = 0;
};
using SupervisorPtr = std::shared_ptr<Supervisor>;

// Commands are pending for `agent` of `host`.
using CommandFunc = std::function<void(std::uint64_t host, const std::string& agent)>;
// Called around every agent list request.
using ListHookFunc = std::function<void()>;
// Hands over to the executable at `path` (whose release is `sum`,
// `version`): success means a new copy runs the agents now, and the
// supervisor stops leaving them running; a failure, that all goes on.
using RestartFunc = std::function<core::Status(const std::string& path, const std::string& sum,
                                               const std::string& version, bool forbidRestarts, bool healthCheck)>;

struct Options {
  std::uint64_t hostID = 0;
  std::vector<std::string> osAgents;     // agents of the OS host
  std::vector<std::string> otherAgents;  // agents of discovered hosts
  std::string checksum = "sha256";       // the hash kind of agent releases: "md5" or "sha256"
  CommandFunc onCommand;
  ListHookFunc beforeList, afterList;
  RestartFunc restart;
  std::shared_ptr<service::Set> services;
  // Called on the loop once the supervisor has stopped.
  std::function<void(const StopReport&)> stopped;
  // How long a configuration cycle may go without completing a step before
  // the supervisor counts its main loop as wedged and restarts itself; zero:
  // kStallPolls poll intervals, at least kStallFloor.
  core::Duration stallLimit{};
  // Where releases held back and updates rolled back are told (none: not
  // told but in the log); must outlive the supervisor.
  ReleaseReport* releases = nullptr;
  // The random part of each back-off's wait, a fraction in [0, 1); empty:
  // RandomFraction().
  std::function<double()> jitter;
  // A new release of this program is on probation once it takes over:
  // `handingOver` is called (on a worker) before the new copy starts, with
  // the release running now; `handoverFailed` when it did not take over.
  std::function<void(const ReleaseSpec& running, const ReleaseSpec& next)> handingOver;
  std::function<void()> handoverFailed;
  // Called on the loop at the end of each cycle that went through the
  // agents' update.
  std::function<void()> cycleDone;
  // Whether a release of this program is refused (it was rolled back);
  // `why` receives the reason. Called on the loop.
  std::function<bool(const std::string& sum, std::string* why)> refused;
  // Entries of the download directory its clean-up at start keeps (the
  // release a roll-back would go back to).
  std::vector<std::string> keepDownloads;
};

// A wedged main loop (a deadlock, a call that never returns) is found by a
// watchdog: after this many poll intervals without progress in a cycle, and
// never before kStallFloor, which leaves room for the longest downloads of a
// coordinated update.
inline constexpr int kStallPolls = 8;
inline constexpr core::Duration kStallFloor = std::chrono::hours(1);

// How the supervisor makes its parts; tests replace single slots.
struct Constructors {
  std::function<std::shared_ptr<Instance>(std::string name, std::uint64_t host, ProgramPtr program, ProcessPtr initial)>
      NewInstance;
  std::function<ProgramPtr(std::string name, const checksum::HashFactory& hashes)> NewProgram;
  std::function<core::Result<ProcessPtr>(int pid)> FindProcess;
  std::function<std::vector<ProcessPtr>(int kind, const std::vector<std::string>& names)> FindProcsByName;
};

// What the supervisor works with besides its constructors.
struct SupervisorTables {
  provider::file::Table file;  // the download directory's clean-up, the install directory's real path
  provider::env::Table env;    // the agents' environment
  provider::ps::Table ps;      // own pid, process lookups and starts
  provider::sys::Table sys;    // the clock
};

// Where the supervisor runs: its loop, and the workers of its blocking jobs.
struct SupervisorRuntime {
  rt::Loop& loop;
  rt::Executor& workers;
};

// The real constructors. `cfg`, `events`, `status` and the runtime must
// outlive what they make; the instances report their agents' processes to
// `status`. What they share (the process watches, the start-up logs) goes
// with the last of them, which must be dropped on the loop's thread or
// while the loop does not run.
Constructors DefaultConstructors(config::SupervisorConfig& cfg, const SupervisorTables& tables, event::Sender& events,
                                 status::Sink& status, SupervisorRuntime runtime);

// A new, stopped supervisor. `cfg`, `agents` and the runtime must outlive
// it; it is dropped on the loop's thread or while the loop does not run.
SupervisorPtr NewSupervisor(Options options, config::SupervisorConfig& cfg, apiclient::AgentsService& agents,
                            SupervisorTables tables, Constructors make, SupervisorRuntime runtime);

// Runs nothing and stops when asked.
SupervisorPtr NewIdleSupervisor();

}  // namespace tq::warden::supervisor

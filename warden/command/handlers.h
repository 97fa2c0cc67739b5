#pragma once
// The commands the service's users can queue for an agent, one handler each:
// "fetchlog" sends the tail of an agent's log file, "killproc" kills a named
// process, "sampling" checks a sampling request (and always refuses it),
// "shutdown" stops this program, "stacktrace" makes an agent dump its stack
// traces and restart. A handler's error text is the command's result; bad
// input of any kind ends in an error, never in a crash.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/apiclient/client.h"
#include "lib/core/error.h"
#include "lib/core/time.h"
#include "warden/config/views.h"
#include "warden/provider/file/file.h"
#include "warden/provider/ps/ps.h"
#include "warden/provider/sys/sys.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::command {

// What the handlers touch besides the supervisor.
struct Tables {
  provider::file::Table file;  // the log file
  provider::ps::Table ps;      // processes by pid
  provider::sys::Table sys;    // the wait between SIGABRT and SIGKILL
};

// Everything a handler works with. `cfg` and `agents` outlive the service.
struct Context {
  config::CommandConfig& cfg;
  apiclient::AgentsService& agents;  // GetCurrentConfig, SendLog
  Tables tables;
};

// host and agent: whose command it is; args: the words after the command's
// name.
using CommandFunc = std::function<core::Status(const Context& ctx, std::uint64_t host, const std::string& agent,
                                               const std::vector<std::string>& args, supervisor::Supervisor& sup)>;

core::Status FetchLog(const Context& ctx, std::uint64_t host, const std::string& agent,
                      const std::vector<std::string>& args, supervisor::Supervisor& sup);
core::Status KillProc(const Context& ctx, std::uint64_t host, const std::string& agent,
                      const std::vector<std::string>& args, supervisor::Supervisor& sup);
core::Status Sampling(const Context& ctx, std::uint64_t host, const std::string& agent,
                      const std::vector<std::string>& args, supervisor::Supervisor& sup);
core::Status Shutdown(const Context& ctx, std::uint64_t host, const std::string& agent,
                      const std::vector<std::string>& args, supervisor::Supervisor& sup);
core::Status StackTrace(const Context& ctx, std::uint64_t host, const std::string& agent,
                        const std::vector<std::string>& args, supervisor::Supervisor& sup);

// The command names and their handlers.
std::map<std::string, CommandFunc> CommandTable();

// How long an agent has to write its stack traces after SIGABRT before it
// is killed.
inline constexpr core::Duration kStackTraceWait = std::chrono::seconds(3);

// The reason the shutdown command gives the supervisor.
inline constexpr const char* kShutdownReason = "requested from API";

// Checks shared by the handlers.

// Unsigned decimal digits only (no sign, prefix or separator) fitting in 64
// bits.
std::optional<std::uint64_t> ParseDecimalUint64(std::string_view text);
// An optional sign and decimal digits fitting in 32 signed bits.
std::optional<std::int32_t> ParseDecimalInt32(std::string_view text);
// The host an agent process works for (its "--host-id=" argument).
using supervisor::HostIDArgument;
// "tq-...-metrics", not the supervisor, not an operating-system agent.
bool IsMetricsAgent(std::string_view name);
// "tq-...", not the supervisor.
bool IsAgentName(std::string_view name);

// The running process of the instance of `agent` for `host`, checked to be
// that agent for that host; an error "<prefix> ..." tells which check failed.
core::Result<provider::ps::ProcessPtr> InstanceProcess(const Context& ctx, const std::string& prefix,
                                                       std::uint64_t host, const std::string& agent,
                                                       supervisor::Supervisor& sup);

}  // namespace tq::warden::command

// stacktrace: SIGABRT to an agent, which writes its stack traces and ends;
// SIGKILL after a while in case it did not. Its instance starts it again.

#include <signal.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "warden/command/handlers.h"

namespace tq::warden::command {
namespace {

// Waiting is pointless, and could last forever, when the kill did not reach
// a process that is still there.
void killAndWait(provider::ps::Process& proc) {
  auto killed = proc.Kill(SIGKILL);
  if (killed || killed.error().Errno() == ESRCH) (void)proc.Wait();
}

}  // namespace

core::Status StackTrace(const Context& ctx, std::uint64_t host, const std::string& agent,
                        const std::vector<std::string>& args, supervisor::Supervisor& sup) {
  const std::string prefix = fmt::format("stacktrace [{} {}]:", agent, host);
  if (!args.empty()) return core::Fail(fmt::format("{} invalid args {}", prefix, core::ListText(args)));
  if (!IsAgentName(agent)) return core::Fail(prefix + " invalid agent");
  auto found = InstanceProcess(ctx, prefix, host, agent, sup);
  if (!found) return core::Fail(found.error());
  provider::ps::Process& proc = **found;
  if (auto aborted = proc.Kill(SIGABRT); !aborted) {
    killAndWait(proc);
    return core::Fail(fmt::format("{} SIGABRT failed: {}", prefix, aborted.error().Message()));
  }
  ctx.tables.sys.Sleep(kStackTraceWait);
  killAndWait(proc);
  return core::Ok();
}

}  // namespace tq::warden::command

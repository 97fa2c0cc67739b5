// sampling <enable|reset>: a sampling request for a metrics agent. The
// request is checked in full, but the agents offer no way to pass it on, so
// every request ends refused.

#include <fmt/format.h>

#include "lib/core/text.h"
#include "warden/command/handlers.h"

namespace tq::warden::command {

core::Status Sampling(const Context& ctx, std::uint64_t host, const std::string& agent,
                      const std::vector<std::string>& args, supervisor::Supervisor& sup) {
  const std::string prefix = fmt::format("sampling [{} {}] {}:", agent, host, core::ListText(args));
  if (args.size() != 1) return core::Fail(prefix + " invalid arg count");
  if (args[0] != "enable" && args[0] != "reset") return core::Fail(prefix + " invalid action");
  if (!IsMetricsAgent(agent)) return core::Fail(prefix + " invalid agent");
  auto proc = InstanceProcess(ctx, prefix, host, agent, sup);
  if (!proc) return core::Fail(proc.error());
  return core::Fail(prefix + " required IPC unsupported");
}

}  // namespace tq::warden::command

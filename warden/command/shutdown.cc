// shutdown [<bool>]: stops this program, and its agents too unless the
// argument is false.

#include <fmt/format.h>

#include "lib/core/text.h"
#include "warden/command/handlers.h"

namespace tq::warden::command {
namespace {
constexpr const char* kName = "shutdown";
}  // namespace

core::Status Shutdown(const Context& ctx, std::uint64_t host, const std::string& agent,
                      const std::vector<std::string>& args, supervisor::Supervisor& sup) {
  if (args.size() > 1) return core::Fail(fmt::format("invalid number of arguments for {}", kName));
  if (agent != ctx.cfg.AppName() || host != sup.HostID())
    return core::Fail(fmt::format("{} valid only for the supervisor", kName));
  bool stopAgents = true;
  if (!args.empty()) {
    auto flag = core::ParseBool(args[0]);
    if (!flag) return core::Fail(fmt::format("wrong argument for {}: {}", kName, args[0]));
    stopAgents = *flag;
  }
  // Only asks: the supervisor stops from its own task, after this command's
  // result has been written back.
  sup.Stop(stopAgents, kShutdownReason);
  return core::Ok();
}

}  // namespace tq::warden::command

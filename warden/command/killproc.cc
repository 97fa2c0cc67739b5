// killproc <name> <host> <pid>: SIGKILL to the process <pid> when it runs
// the program <name> and, for a host other than 0, was started for that
// host. The arguments alone select the process.

#include <signal.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/log/log.h"
#include "warden/command/handlers.h"

namespace tq::warden::command {
namespace {
constexpr const char* kName = "killproc";
}  // namespace

core::Status KillProc(const Context& ctx, std::uint64_t, const std::string&, const std::vector<std::string>& args,
                      supervisor::Supervisor&) {
  if (args.size() != 3) return core::Fail(fmt::format("invalid number of arguments for {}", kName));
  const std::string& name = args[0];
  auto host = ParseDecimalUint64(args[1]);
  if (!host) return core::Fail(fmt::format("invalid host for {}: {}", kName, args[1]));
  auto pid = ParseDecimalInt32(args[2]);
  // Zero and negative pids name groups of processes (every process, for -1).
  if (!pid || *pid <= 0) return core::Fail(fmt::format("invalid pid for {}: {}", kName, args[2]));

  log::Printf("instructed to kill {}, pid {}{}", name, *pid, *host != 0 ? fmt::format(", host {}", *host) : "");
  auto found = ctx.tables.ps.FindProcess(*pid);
  if (!found || *found == nullptr) {
    log::Warnf("unable to find pid {}", *pid);
    return core::Ok();
  }
  provider::ps::Process& proc = **found;
  const std::string base = proc.BaseName();
  if (base != name)
    return core::Fail(fmt::format("wrong process name in {}: pid {} is {}, not {}", kName, *pid, base, name));
  if (*host != 0) {
    auto running = HostIDArgument(proc.Args());
    if (!running) return core::Fail(fmt::format("no host id found for pid {}", *pid));
    if (*running != *host)
      return core::Fail(fmt::format("bad host {} for pid {}; running with {}", *host, *pid, *running));
  }

  auto killed = proc.Kill(SIGKILL);
  if (!killed && killed.error().Errno() != ESRCH) {
    // Still running: waiting for it could hold up every later command.
    log::Warnf("failed to terminate process {}: {}", proc.Pid(), killed.error().Message());
    return core::Ok();
  }
  if (auto waited = proc.Wait(); !waited && waited.error().Errno() != ECHILD)
    log::Warnf("wait failed for process {}: {}", proc.Pid(), waited.error().Message());
  return core::Ok();
}

}  // namespace tq::warden::command

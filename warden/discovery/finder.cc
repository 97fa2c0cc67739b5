/*
 * Finds running servers of one product by process name and registers each as a host with its
 * agents. Discover() takes the round's process table, candidates() narrows it by program name and
 * parent, and consider() carries one process through the command-line, binding and validator
 * checks to registration and agent setup. A rejection or failure there ends the work on that
 * process alone, and the loop goes on. The registrar must be set before Discover() runs.
 */
#include "warden/discovery/finder.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/digest/digest.h"
#include "lib/log/log.h"
#include "lib/xnet/addr.h"

namespace tq::warden::discovery {

namespace {

// A path without a slash comes back whole; "/usr/bin/redis-server" gives "redis-server".
std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Finder::Finder(std::string product, std::vector<std::string> procNames, FinderValidators validators)
    : product_(std::move(product)), validators_(std::move(validators)), procNames_(std::move(procNames)) {}

// The options bind to the fields that candidates() and consider() read: the program names, the two
// address families and the sort flag.
DriverOpts Finder::Options() {
  auto option = [](std::string usage, std::shared_ptr<tq::config::OptionValue> value) {
    return std::make_shared<tq::config::Option>(tq::config::Option{std::move(usage), std::move(value), true, false});
  };
  return DriverOpts{
      {"daemon", option("Comma-separated list of daemons to recognize as " + product_, tq::config::Bind(procNames_))},
      {"use-ipv4", option("Search for " + product_ + " instances bound to IPv4 addresses", tq::config::Bind(useIPv4_))},
      {"use-ipv6", option("Search for " + product_ + " instances bound to IPv6 addresses", tq::config::Bind(useIPv6_))},
      {"sort-binds", option("Sort the IPv4/IPv6 bindings for " + product_, tq::config::Bind(sortBinds_))},
  };
}

// The processes of the wanted programs, without those whose parent the
// driver refuses (one lookup per parent).
std::vector<provider::ps::ProcessPtr> Finder::candidates(const provider::ps::Table& ps) {
  auto found = ps.FindProcsByName(provider::ps::kMatchFallback, procNames_.Values());
  if (!validators_.parentName) return found;
  // Lives for one call only, so a parent's verdict is not carried over to a later round, when its
  // pid may belong to another program.
  std::map<int, bool> verdicts;
  std::vector<provider::ps::ProcessPtr> kept;
  for (const auto& proc : found) {
    const int ppid = proc->PPid();
    // Parent pid 0 leaves no parent to ask about, so the process is kept without a lookup.
    if (ppid == 0) {
      kept.push_back(proc);
      continue;
    }
    auto verdict = verdicts.find(ppid);
    if (verdict == verdicts.end()) {
      auto parent = ps.FindProcess(ppid);
      // A parent that can't be found counts as accepted; only a validator returning false drops
      // the child.
      verdict = verdicts.emplace(ppid, !parent || validators_.parentName((*parent)->BaseName())).first;
    }
    if (verdict->second) kept.push_back(proc);
  }
  return kept;
}

void Finder::Discover(const AgentSet& agents, const StringMap& hostAttributes, const Round& round) {
  log::Debugf("looking for new {} servers", product_);
  std::set<std::string> ignored;
  // Both sides of the later comparison go through GetBindStr, so differently written forms can
  // match.
  for (const auto& entry : registrar_->IgnoredBindings()) ignored.insert(xnet::GetBindStr(entry));
  for (const auto& proc : candidates(round.Processes())) {
    if (!round.Proceed()) {
      log::Debugf("round over; aborting {} discovery", product_);
      return;
    }
    // Asked again before each candidate, since earlier registrations may have used up slots. Only
    // 0 stops the search; a negative count such as -1 passes.
    if (registrar_->MaxAvailableSlots() == 0) {
      log::Printf("no slots available; aborting {} discovery", product_);
      return;
    }
    consider(proc, ignored, agents, hostAttributes, round);
  }
}

void Finder::consider(const provider::ps::ProcessPtr& proc, const std::set<std::string>& ignored,
                      const AgentSet& agents, const StringMap& hostAttributes, const Round& round) {
  const int pid = proc->Pid();
  const std::string name = baseName(proc->Name());
  if (validators_.cmdline && !validators_.cmdline(proc->Args())) {
    log::Debugf("cmdline rejected for {} [{}], pid {}", name, product_, pid);
    return;
  }
  // A bit mask: 1 for IPv4, 2 for IPv6, 3 for both.
  const int families = (useIPv4_ ? 1 : 0) | (useIPv6_ ? 2 : 0);
  std::string bindings = proc->TCPBindings(families, sortBinds_);
  if (bindings.empty()) {
    log::Debugf("no bindings found for {}, pid {}", name, pid);
    return;
  }
  if (!ignored.empty()) {
    // One ignored address rejects the whole process, even if it also listens on others.
    for (const auto& part : core::Split(bindings, ',')) {
      const std::string normal = xnet::GetBindStr(part);
      if (ignored.contains(normal)) {
        log::Debugf("{}, pid {} listening on ignored binding {}", name, pid, normal);
        return;
      }
    }
  }
  if (validators_.bindings) {
    // The validator may rewrite the bindings, and its text then feeds the uuid, the host
    // description and the agents. An empty result rejects the process; an error beside a non-empty
    // result is only logged.
    auto [result, err] = validators_.bindings(proc->BaseName(), bindings, round);
    const std::string why = err ? err->Message() : "<nil>";
    if (result.empty()) {
      log::Debugf("found {}, pid {} bound to {} < rejected: {}", name, pid, bindings, why);
      return;
    }
    if (result == bindings) {
      log::Debugf("found {}, pid {} bound to {}: {}", name, pid, bindings, why);
    } else {
      log::Debugf("found {}, pid {} bound to {} -> {}: {}", name, pid, bindings, result, why);
      bindings = result;
    }
  } else {
    log::Debugf("found {}, pid {} bound to {}", name, pid, bindings);
  }

  const std::string hostName = registrar_->OsHostName();
  const std::string uuid = digest::MD5Hex(fmt::format("{}/{}", registrar_->OsHostID(), bindings));
  Host host{uuid,
            hostName,
            registrar_->DriverName(),
            fmt::format("{} on {} listening on {}", product_, hostName, bindings),
            hostAttributes,
            false};
  Registration reg = registrar_->RegisterHost(host);
  // A known host is no failure as long as a handle comes with it: its agents are set up again
  // below.
  if (reg.error && reg.error->Is(ErrAlreadyRegistered) && reg.handle) {
    log::Debugf("uuid {} ({} {}) is already known with id {}", uuid, name, pid, reg.handle->ID());
  } else if (reg.error || !reg.handle) {
    log::Warnf("unable to register uuid {} ({} {}): {}", uuid, name, pid,
               reg.error ? reg.error->Message() : "no host handle");
    return;
  } else {
    log::Printf("{} [{}], pid {} scheduled for registration with uuid {} @ {}", name, product_, pid, uuid, bindings);
  }
  const HostHandlePtr& handle = reg.handle;
  // Read from the handle rather than hostAttributes, because a known host may hold options other
  // than those just passed in.
  auto options = handle->Options();
  if (!options) {
    log::Warnf("error reading options for host {}: {}", handle->String(), options.error().Message());
    return;
  }
  auto set = agents(pid, bindings, *options);
  if (!set) {
    log::Warnf("unable to get agent set: {}", set.error().Message());
    return;
  }
  int ok = 0, failed = 0;
  for (const auto& agent : *set) {
    // A failed agent is logged and counted, and the remaining ones are still tried.
    if (auto st = handle->SetupAgent(agent); !st) {
      log::Warn(st.error().Message());
      ++failed;
    } else {
      ++ok;
    }
  }
  const std::string suffix = failed > 0 ? fmt::format(" ({} failed)", failed) : "";
  log::Printf("{} agent(s) registered for {} host {}{}", ok, product_, handle->String(), suffix);
}

// Turns a listening address into one a client can dial, or fails if the host is empty or the port
// is not positive.
core::Result<std::string> GetConnectableHostAndPort(const std::string& binding) {
  auto [host, port] = xnet::SplitHostAndPort(binding);
  if (host.empty() || port <= 0 || port >= 65535) {
    return core::Fail(fmt::format("cannot parse host:port from {{{}}}", binding));
  }
  // A wildcard address is for listening, so loopback of the same family replaces it.
  if (host == "0" || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  // IPv6 hosts need brackets to set their colons apart from the port's: host "::" with port 6379
  // becomes "[::1]:6379".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tq::warden::discovery

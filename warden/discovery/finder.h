#pragma once
// The procedure every local database driver runs: find the server's
// processes by program name, keep those that pass the driver's checks, read
// the TCP addresses each listens on, derive a stable identity from the OS
// host and those addresses, register the server and set up the agents that
// monitor it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/option_value.h"
#include "lib/core/error.h"
#include "warden/discovery/registry.h"
#include "warden/provider/ps/ps.h"

namespace tq::warden::discovery {

// The agents that monitor the server of process `pid` listening on
// `bindings`, with the host's options (those the service holds for a known
// host).
using AgentSet =
    std::function<core::Result<std::vector<Agent>>(int pid, const std::string& bindings, const StringMap& hostOptions)>;

struct FinderValidators {
  // Accepts a candidate by the base name of its parent process.
  std::function<bool(const std::string& parentBaseName)> parentName;
  // Accepts a candidate by its argument list.
  std::function<bool(const std::vector<std::string>& args)> cmdline;
  // Accepts (the same text), rewrites or rejects (empty) a candidate's
  // bindings, given the program's base name; the error says why. A check
  // that talks to the server gives up once `round` is over.
  std::function<std::pair<std::string, std::optional<core::Error>>(const std::string& baseName,
                                                                   const std::string& bindings, const Round& round)>
      bindings;
};

class Finder {
 public:
  // `product` names the server in texts ("MySQL"); `procNames` (never
  // empty) are the program names looked for, in the process table of each
  // round.
  Finder(std::string product, std::vector<std::string> procNames, FinderValidators validators);

  // "daemon", "use-ipv4", "use-ipv6" and "sort-binds", all hidden.
  DriverOpts Options();
  void SetRegistrar(std::shared_ptr<DriverRegistrar> registrar) { registrar_ = std::move(registrar); }
  // One search; `hostAttributes` become the options of every host it
  // registers. It ends early, between candidates, once `round` is over.
  void Discover(const AgentSet& agents, const StringMap& hostAttributes, const Round& round);

 private:
  std::vector<provider::ps::ProcessPtr> candidates(const provider::ps::Table& ps);
  void consider(const provider::ps::ProcessPtr& proc, const std::set<std::string>& ignored, const AgentSet& agents,
                const StringMap& hostAttributes, const Round& round);

  const std::string product_;
  const FinderValidators validators_;
  std::shared_ptr<DriverRegistrar> registrar_;
  tq::config::StringSlice procNames_;
  bool useIPv4_ = true, useIPv6_ = true, sortBinds_ = true;
};

// A listening binding made connectable: wildcard hosts become loopback
// ("0.0.0.0:3306" → "127.0.0.1:3306", "[::]:6379" → "[::1]:6379"); "cannot
// parse host:port from {<binding>}" for anything without a host and a port
// from 1 to 65534.
core::Result<std::string> GetConnectableHostAndPort(const std::string& binding);

}  // namespace tq::warden::discovery

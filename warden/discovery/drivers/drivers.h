#pragma once
// The discovery drivers and the agents each kind of server gets. An agent
// set turns a server's bindings and its host options (query-capture, and
// log-source for slow-log capture) into the agents that monitor it; the
// manual and AWS drivers use them too, for the hosts they register.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "warden/discovery/finder.h"
#include "warden/discovery/registry.h"
#include "warden/provider/ps/ps.h"

namespace tq::warden::discovery::drivers {

using AgentList = core::Result<std::vector<Agent>>;
using AgentSet = std::function<AgentList(const std::string& bindings, const StringMap& hostOptions)>;

AgentList MySQLAgents(const std::string& bindings, const StringMap& hostOptions);
AgentList PgSQLAgents(const std::string& bindings, const StringMap& hostOptions);
AgentList MongoAgents(const std::string& bindings, const StringMap& hostOptions);
AgentList MSSQLAgents(const std::string& bindings, const StringMap& hostOptions);
AgentList ESAgents(const std::string& bindings, const StringMap& hostOptions);
AgentList RedisAgents(const std::string& bindings, const StringMap& hostOptions);
// `bindings`: the MySQL-protocol binding, a comma and the HTTP binding.
AgentList VitessAgents(const std::string& bindings, const StringMap& hostOptions);

// What follows the registration of a host that a driver was told about
// (configured or found through a cloud API): its credentials when there are
// any, then the agents `agents` gives for the options the service holds for
// it. Each outcome is logged; failures concern this host only.
void SetUpHost(HostHandle& handle, const StringMap& credentials, const std::string& product,
               const std::string& bindings, const AgentSet& agents);

// A local driver: a process-name finder with the driver's capture method.
class LocalDriver final : public Driver {
 public:
  using Agents = AgentList (*)(const std::string& bindings, const StringMap& hostOptions);
  // `capture`: the capture-method option's value; null for drivers that
  // always sniff.
  LocalDriver(std::unique_ptr<Finder> finder, std::shared_ptr<tq::config::StringChoose> capture, Agents agents)
      : finder_(std::move(finder)), capture_(std::move(capture)), agents_(agents) {}
  void Discover(const Round& round) override;
  Finder& finder() { return *finder_; }

 private:
  std::unique_ptr<Finder> finder_;
  std::shared_ptr<tq::config::StringChoose> capture_;
  Agents agents_;
};

// Registers the MySQL, PostgreSQL and MongoDB drivers; they search the
// process table of each round.
void RegisterDatabaseDrivers(Registry& registry);
// Registers the Elasticsearch (hidden), Redis and Vitess (hidden) drivers.
void RegisterServiceDrivers(Registry& registry);

}  // namespace tq::warden::discovery::drivers

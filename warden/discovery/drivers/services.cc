// The Elasticsearch and Redis drivers: process-name finders whose candidates
// are confirmed by their command line and ports, or by talking to them.

#include "warden/discovery/drivers/drivers.h"
#include "warden/discovery/drivers/probes.h"

namespace tq::warden::discovery::drivers {

void RegisterServiceDrivers(Registry& registry, const provider::ps::Table& ps) {
  struct serviceDriver {
    const char* name;
    const char* product;
    std::vector<std::string> programs;
    FinderValidators validators;
    std::vector<std::string> agents;
    bool hidden;
    LocalDriver::Agents agentSet;
  };
  const serviceDriver table[] = {
      {"es",
       "Elasticsearch",
       {"java"},
       {nullptr, ESCommandLine, ESBindings},
       {"tq-es-metrics", "tq-es-query"},
       true,
       ESAgents},
      {"redis",
       "Redis",
       {"redis-server", "redis-check-rdb"},
       {nullptr, nullptr, RedisBindings},
       {"tq-redis-metrics", "tq-redis-query"},
       false,
       RedisAgents},
  };
  for (const auto& d : table) {
    auto finder = std::make_unique<Finder>(d.product, d.programs, d.validators, ps);
    DriverOpts options = finder->Options();
    // Always sniffed when found here; the service may choose otherwise.
    auto driver = std::make_shared<LocalDriver>(std::move(finder), nullptr, d.agentSet);
    driver->finder().SetRegistrar(registry.RegisterDriver(d.name, driver, d.agents, options, d.hidden));
  }
}

}  // namespace tq::warden::discovery::drivers

// The Elasticsearch, Redis and Vitess drivers: process-name finders whose
// candidates are confirmed by their command line and ports, or by talking to
// them.

#include "warden/discovery/drivers/drivers.h"
#include "warden/discovery/drivers/probes.h"

namespace tq::warden::discovery::drivers {

void RegisterServiceDrivers(Registry& registry) {
  struct serviceDriver {
    const char* name;
    const char* product;
    std::vector<std::string> programs;
    FinderValidators validators;
    std::vector<std::string> agents;
    bool hidden;
    LocalDriver::Agents agentSet;
    std::vector<std::string> captureWords;  // none: always sniffed; else the first is the default
    const char* captureUsage;
  };
  const serviceDriver table[] = {
      {"es",
       "Elasticsearch",
       {"java"},
       {nullptr, ESCommandLine,
        [](const std::string& baseName, const std::string& bindings, const Round&) {
          return ESBindings(baseName, bindings);
        }},
       {"tq-es-metrics", "tq-es-query"},
       true,
       ESAgents,
       {},
       nullptr},
      {"redis",
       "Redis",
       {"redis-server", "redis-check-rdb"},
       {nullptr, nullptr, RedisBindings},
       {"tq-redis-metrics", "tq-redis-query"},
       false,
       RedisAgents,
       {},
       nullptr},
      {"vitess",
       "Vitess",
       {"vtgate", "vttablet"},
       {nullptr, nullptr, VitessBindings},
       {"tq-vitess-metrics", "tq-mysql-query"},
       true,
       VitessAgents,
       {"sniff", "query-log"},
       "Default to 'sniff' or 'slow-log' to capture Vitess queries"},
  };
  for (const auto& d : table) {
    auto finder = std::make_unique<Finder>(d.product, d.programs, d.validators);
    DriverOpts options;
    // Without a capture option a server found here is always sniffed; the
    // service may choose otherwise.
    std::shared_ptr<tq::config::StringChoose> capture;
    if (!d.captureWords.empty()) {
      capture = std::make_shared<tq::config::StringChoose>(d.captureWords.front(), d.captureWords);
      options["query-capture"] =
          std::make_shared<tq::config::Option>(tq::config::Option{d.captureUsage, capture, false, false});
    }
    AddDriverOpts(options, finder->Options());
    auto driver = std::make_shared<LocalDriver>(std::move(finder), capture, d.agentSet);
    driver->finder().SetRegistrar(registry.RegisterDriver(d.name, driver, d.agents, options, d.hidden));
  }
}

}  // namespace tq::warden::discovery::drivers

// The MySQL, PostgreSQL and MongoDB drivers: process-name finders with a
// capture-method option.

#include "warden/discovery/drivers/drivers.h"

namespace tq::warden::discovery::drivers {

namespace {

// One row of the table below: what to look for in the process list, which agents the driver names
// on registration, and the function that builds them for a server that was found.
struct databaseDriver {
  const char* name;
  const char* product;
  std::vector<std::string> programs;
  FinderValidators validators;
  std::vector<std::string> agents;
  std::vector<std::string> captureWords;  // the first is the default
  const char* captureUsage;
  LocalDriver::Agents agentSet;
};

}  // namespace

// Turns each row into a finder, a capture option and a LocalDriver, then registers the driver
// under the row's name.
void RegisterDatabaseDrivers(Registry& registry) {
  // PostgreSQL's workers are children of the postmaster: the server is the
  // process whose parent is not postgres.
  auto notUnderPostgres = [](const std::string& parent) { return parent != "postgres"; };
  const databaseDriver table[] = {
      {"mysql",
       "MySQL",
       {"mysqld", "mariadbd"},
       {},
       {"tq-mysql-metrics", "tq-mysql-query"},
       {"sniff", "poll", "slow-log"},
       "Default to 'sniff', 'poll' or 'slow-log' to capture MySQL queries",
       MySQLAgents},
      {"pgsql",
       "PostgreSQL",
       {"postgres", "postmaster", "pgbouncer", "edb-postgres", "edb-postmaster"},
       {notUnderPostgres, nullptr, nullptr},
       {"tq-pgsql-metrics", "tq-pgsql-query"},
       {"sniff", "poll", "slow-log"},
       "Default to 'sniff' or 'poll' or 'slow-log' to capture PostgreSQL queries",
       PgSQLAgents},
      {"mongo",
       "MongoDB",
       {"mongod", "mongos"},
       {},
       {"tq-mongo-metrics", "tq-mongo-query"},
       {"sniff", "top", "slow-log", "profiler"},
       "Default to 'sniff', 'top', 'profiler' or 'slow-log' to capture MongoDB queries",
       MongoAgents},
  };
  for (const auto& d : table) {
    auto finder = std::make_unique<Finder>(d.product, d.programs, d.validators);
    // Shared by the option and the driver, so a method chosen through the option is the one the
    // driver reads. Each row starts with "sniff", which makes that the default.
    auto capture = std::make_shared<tq::config::StringChoose>(d.captureWords.front(), d.captureWords);
    DriverOpts options{{"query-capture", std::make_shared<tq::config::Option>(
                                             tq::config::Option{d.captureUsage, capture, false, false})}};
    // The finder's own options have to be merged before registration, and before the finder is
    // moved into the driver on the next line.
    AddDriverOpts(options, finder->Options());
    auto driver = std::make_shared<LocalDriver>(std::move(finder), capture, d.agentSet);
    // The registrar exists only once the driver is registered, so it is handed to the finder
    // afterwards, through the driver that now owns it.
    driver->finder().SetRegistrar(registry.RegisterDriver(d.name, driver, d.agents, options, false));
  }
}

}  // namespace tq::warden::discovery::drivers

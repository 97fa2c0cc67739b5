#include "warden/discovery/drivers/drivers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "testing/fake_io.h"
#include "testing/matchers.h"

namespace tq::warden::discovery::drivers {
namespace {

using ::testing::ElementsAre;

std::string text(const AgentList& got) {
  if (!got) return "error: " + got.error().Message();
  std::string out;
  for (const auto& a : *got) {
    if (!out.empty()) out += "; ";
    out += a.Name + " " + core::MapText(a.Options);
  }
  return out;
}

TEST(AgentSets, EachCaptureMethod) {
  const std::string b = "127.0.0.1:3306";
  struct setCase {
    AgentList (*set)(const std::string&, const StringMap&);
    std::string bindings;
    StringMap options;
    std::string agents;
  } cases[] = {
      {MySQLAgents,
       b,
       {{"query-capture", "sniff"}},
       "tq-mysql-metrics map[binding:127.0.0.1:3306]; tq-mysql-query map[binding:127.0.0.1:3306]"},
      {MySQLAgents,
       b,
       {{"query-capture", "poll"}},
       "tq-mysql-metrics map[binding:127.0.0.1:3306 enable-perf-schema:true]"},
      {MySQLAgents,
       b,
       {{"query-capture", "slow-log"}},
       "tq-mysql-metrics map[binding:127.0.0.1:3306 enable-perf-schema:false slow-log-source:local]"},
      {PgSQLAgents,
       b,
       {{"query-capture", "slow-log"}, {"log-source", "rds"}},
       "tq-pgsql-metrics map[binding:127.0.0.1:3306 enable-stat-stmts:false slow-log-source:rds]"},
      {PgSQLAgents,
       b,
       {{"query-capture", "poll"}},
       "tq-pgsql-metrics map[binding:127.0.0.1:3306 enable-stat-stmts:true]"},
      {MongoAgents,
       b,
       {{"query-capture", "profiler"}},
       "tq-mongo-metrics map[binding:127.0.0.1:3306 enable-offhost:profiler]"},
      {MongoAgents, b, {{"query-capture", "poll"}}, "error: bad query capture 'poll'"},
      {MSSQLAgents,
       b,
       {{"query-capture", "query-cache"}},
       "tq-mssql-metrics map[binding:127.0.0.1:3306 enable-offhost:query-cache]"},
      {ESAgents, b, {{"query-capture", "poll"}}, "tq-es-metrics map[binding:127.0.0.1:3306]"},
      {RedisAgents,
       b,
       {{"query-capture", "sniff"}},
       "tq-redis-metrics map[binding:127.0.0.1:3306]; tq-redis-query map[binding:127.0.0.1:3306]"},
      {RedisAgents, b, {}, "error: missing option query-capture"},
      {VitessAgents,
       "127.0.0.1:15306,127.0.0.1:15000",
       {{"query-capture", "sniff"}},
       "tq-vitess-metrics map[binding:127.0.0.1:15306 binding-http:127.0.0.1:15000]; tq-mysql-query "
       "map[binding:127.0.0.1:15306 metrics-agent-name:tq-vitess-metrics]"},
      {VitessAgents,
       "127.0.0.1:15306,127.0.0.1:15000",
       {{"query-capture", "query-log"}},
       "tq-vitess-metrics map[binding:127.0.0.1:15306 binding-http:127.0.0.1:15000 enable-offhost:query-log]"},
      // A vttablet: no MySQL port of its own, whatever the method.
      {VitessAgents,
       ",127.0.0.1:15100",
       {{"query-capture", "bogus"}},
       "tq-vitess-metrics map[binding: binding-http:127.0.0.1:15100 enable-offhost:query-log]"},
      {VitessAgents,
       "127.0.0.1:15306",
       {{"query-capture", "sniff"}, {"binding-http", "127.0.0.1:15000"}},
       "tq-vitess-metrics map[binding:127.0.0.1:15306 binding-http:127.0.0.1:15000]; tq-mysql-query "
       "map[binding:127.0.0.1:15306 metrics-agent-name:tq-vitess-metrics]"},
      {VitessAgents,
       "a:1,b:2,c:3",
       {{"query-capture", "sniff"}},
       "error: bindings should be MySQL,HTTP and received 'a:1,b:2,c:3'"},
      {VitessAgents, "a:1,b:2", {{"query-capture", "poll"}}, "error: bad query capture 'poll'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agents);
    EXPECT_EQ(text(c.set(c.bindings, c.options)), c.agents);
  }
}

TEST(DatabaseDrivers, OptionsAndCaptureMethods) {
  Registry registry(provider::sys::Table::Default(), [](std::string_view) {});
  RegisterDatabaseDrivers(registry);
  EXPECT_THAT(registry.DriverNames(DriverFilter::kUsed), ElementsAre("mongo", "mysql", "pgsql"));
  EXPECT_THAT(registry.AgentNames(DriverFilter::kUsed),
              ElementsAre("tq-mongo-metrics", "tq-mongo-query", "tq-mysql-metrics", "tq-mysql-query",
                          "tq-pgsql-metrics", "tq-pgsql-query"));

  auto parse = [&](std::vector<std::string> args) {
    testing::FakeProcess process;
    process.args = std::move(args);
    tq::config::Config cfg(process.Io());
    cfg.Name = "tq-warden";
    cfg.Init();
    registry.AddConfig(cfg);
    auto parsed = cfg.Parse();
    return std::make_pair(parsed, cfg.UsageText(true));
  };
  auto [ok, usage] = parse({"--drv-mysql-query-capture=poll", "--drv-pgsql-daemon=postgres,,pgbouncer"});
  EXPECT_OK(ok);
  EXPECT_THAT(usage, ::testing::HasSubstr("Default to 'sniff', 'poll' or 'slow-log' to capture MySQL queries"));
  EXPECT_THAT(usage, ::testing::HasSubstr("Comma-separated list of daemons to recognize as PostgreSQL"));
  auto [refused, ignored] = parse({"--drv-mysql-query-capture=guess"});
  EXPECT_FALSE(refused) << "a word outside the table";
}

}  // namespace
}  // namespace tq::warden::discovery::drivers

#include "warden/discovery/discovery_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "testing/api_fixture.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace tq::warden::discovery {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr std::uint64_t kOsHost = 1000;

struct discoveryConfig final : config::DiscoveryConfig {
  core::Duration HostDiscoveryInterval() const override { return std::chrono::minutes(10); }
  std::int64_t HostDiscoveryLimit() const override { return limit; }
  std::vector<std::string> IgnoreBindings() const override { return {}; }
  const robust::RunOptions& RobustRunOpts() override { return robust; }
  std::string Version() const override { return "1.0.0"; }
  std::int64_t limit = -1;
  robust::RunOptions robust;
};

// Registers the servers it is given, as a finder does: slots first, then
// the host, then its agents (one of them undeclared).
struct serversDriver final : Driver {
  void Discover() override {
    for (const auto& uuid : servers) {
      if (view->MaxAvailableSlots() == 0) return;
      Registration reg = view->RegisterHost(Host{uuid, view->OsHostName(), "mysql", "MySQL " + uuid, {}, false});
      if (!reg.handle) {
        errors.push_back(reg.error ? reg.error->Message() : "");
        continue;
      }
      (void)reg.handle->SetupAgent(Agent{"tq-mysql-metrics", {{"binding", "127.0.0.1:3306"}}});
      (void)reg.handle->SetupAgent(Agent{"tq-redis-metrics", {}});
    }
  }
  std::shared_ptr<DriverRegistrar> view;
  std::vector<std::string> servers;
  std::vector<std::string> errors;
};

struct Harness {
  Harness() {
    driver->view = registry.RegisterDriver("mysql", driver, {"tq-mysql-metrics"}, {}, false);
    svc = std::make_shared<DiscoverService>(OsHost{kOsHost, "db1", "linux", "amd64"}, cfg, registry,
                                            api.Client().Hosts(), checkins, events, clock);
  }
  json Registrations() { return api.State()["registrations"]; }
  std::string Task(const std::string& name) {
    for (const auto& t : checkins.Status().Tasks.value_or(std::vector<apiclient::AgentTaskStatus>{})) {
      if (t.Name == name) return t.Status + (t.Event.empty() ? "" : " with event");
    }
    return "";
  }

  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  testing::InProcessAPI api;
  testing::FakeClock clock;
  discoveryConfig cfg;
  Registry registry{provider::sys::Table::Default(), [](std::string_view) {}};
  std::shared_ptr<serversDriver> driver = std::make_shared<serversDriver>();
  checkin::Checkin checkins{"tq-warden", "1.0.0", "# Built today abc123", api.Client().Agents(), clock};
  event::Sender events{api.Client().Events(), clock};
  std::shared_ptr<DiscoverService> svc;
};

TEST(DiscoverService, OneRequestPerRoundAndTheHostsItKnows) {
  Harness h;
  ASSERT_TRUE(h.api.Started());
  h.driver->servers = {"uuid-a", "uuid-b"};
  h.svc->Init();  // the first round, at once
  json regs = h.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["parent"], kOsHost);
  ASSERT_EQ(regs[0]["data"].size(), 2u);
  const json& first = regs[0]["data"][0];
  EXPECT_EQ(first["host"]["uuid"], "uuid-a");
  EXPECT_EQ(first["host"]["parent"], kOsHost);
  EXPECT_EQ(first["host"]["os"], "linux");
  EXPECT_EQ(first["host"]["discovered"], core::TsFromTime(h.clock.Now()));
  ASSERT_EQ(first["agents"].size(), 1u) << "only the driver's own agents";
  EXPECT_EQ(first["agents"][0]["agent"], "tq-mysql-metrics");
  EXPECT_EQ(first["agents"][0]["version"], "1.0.0");
  EXPECT_EQ(first["agents"][0]["config"]["binding"], "127.0.0.1:3306");
  EXPECT_THAT(h.capture.Text(), HasSubstr("registration successful for 2 host(s)"));
  EXPECT_EQ(h.Task("RegisterHosts"), "OK");

  // The next round finds them again: known, with the service's options.
  h.svc->Discover();
  const std::string log = h.capture.Text();
  EXPECT_THAT(log, HasSubstr("rediscovered host "));
  EXPECT_THAT(log, HasSubstr("host uuid-a already known with id "));
  EXPECT_EQ(h.Registrations().size(), 2u);
}

TEST(DiscoverService, LimitsFailuresAndTypeMismatch) {
  Harness h;
  h.cfg.limit = 1;
  h.driver->servers = {"uuid-a", "uuid-b"};
  h.svc->Init();
  ASSERT_EQ(h.Registrations()[0]["data"].size(), 1u) << "one slot";

  // A server error: reported through the task only.
  h.cfg.limit = -1;
  ASSERT_EQ(h.api.Fault({{"path", "^/api/v2/hosts$"}, {"method", "PUT"}, {"status", 503}, {"count", 1}}), 204);
  h.svc->Discover();
  EXPECT_THAT(h.capture.Text(), HasSubstr("error in host registration: "));
  EXPECT_EQ(h.Task("RegisterHosts"), "Failed");
  const size_t events = h.api.State()["events"].size();

  // Any other refusal also sends a warning event.
  ASSERT_EQ(h.api.Fault({{"path", "^/api/v2/hosts$"}, {"method", "PUT"}, {"status", 400}, {"count", 1}}), 204);
  h.svc->Discover();
  json state = h.api.State();
  ASSERT_EQ(state["events"].size(), events + 1);
  EXPECT_EQ(state["events"].back()["type"], "Host Registration");
  EXPECT_EQ(h.Task("RegisterHosts"), "Failed with event");

  // A host the API knows under another type is refused, and nothing of it
  // is sent.
  apiclient::HostAgentsRequest pgsql;
  pgsql.Parent = kOsHost;
  apiclient::HostAgents entry;
  entry.Host.UUID = "uuid-c";
  entry.Host.Type = "pgsql";
  pgsql.Data = std::vector<apiclient::HostAgents>{entry};
  ASSERT_TRUE(h.api.Client().Hosts().RegisterMultiple(pgsql).ok());
  h.driver->servers = {"uuid-c"};
  h.svc->Discover();
  EXPECT_EQ(h.driver->errors,
            std::vector<std::string>{"type mismatch for host uuid-c; known as pgsql, referenced as mysql"});
  EXPECT_EQ(h.Registrations().back()["data"].size(), 0u);
  EXPECT_EQ(h.Task("RegisterHosts"), "OK");
}

TEST(DiscoverService, AnEmptyRoundStillReports) {
  Harness h;
  h.svc->Init();
  json regs = h.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_TRUE(regs[0]["data"].is_array());
  EXPECT_EQ(regs[0]["data"].size(), 0u);
  EXPECT_THAT(h.capture.Text(), HasSubstr("registering 0 discovered host(s)"));
  EXPECT_THAT(h.capture.Text(), HasSubstr("registration successful for 0 host(s)"));
  EXPECT_THAT(h.capture.Text(), HasSubstr("0 host(s) already registered"));
  EXPECT_EQ(h.Task("RegisterHosts"), "OK");
}

}  // namespace
}  // namespace tq::warden::discovery

#include "warden/discovery/discovery_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/core/clock.h"
#include "lib/log/capture.h"
#include "lib/tick/ts.h"
#include "testing/api_fixture.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/silent_server.h"
#include "testing/subprocess.h"
#include "warden/discovery/drivers/drivers.h"
#include "warden/discovery/drivers/probes.h"

namespace tq::warden::discovery {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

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

// Registers the servers it is given, as a finder does: the round and the
// slots first, then the host, then its agents (one of them undeclared).
// Before `stallAt` it waits, as a probe of a server that never answers,
// until `answer` fires or the round ends.
struct serversDriver final : Driver {
  void Discover(const Round& round) override {
    for (const auto& uuid : servers) {
      ++asked;
      if (!round.Proceed()) return;
      if (view->MaxAvailableSlots() == 0) return;
      if (uuid == stallAt) {
        stalled.Fire();
        if (!round.Await(answer)) return;
      }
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
  std::string stallAt;
  core::Notification stalled, answer;
  std::atomic<int> asked{0};
};

// Runs `op` on a task of its own: a call that must not wait for a round.
class call {
 public:
  explicit call(std::function<void()> op)
      : task_([this, op = std::move(op)] {
          op();
          done_.Fire();
        }) {}
  bool ReturnedPromptly() const { return done_.WaitFor(core::SystemClock(), 5s); }

 private:
  core::Notification done_;
  std::jthread task_;
};

struct Harness {
  explicit Harness(provider::ps::Table ps = provider::ps::Table::Default()) {
    driver->view = registry.RegisterDriver("mysql", driver, {"tq-mysql-metrics"}, {}, false);
    svc = std::make_shared<DiscoverService>(OsHost{kOsHost, "db1", "linux", "amd64"}, cfg, registry, std::move(ps),
                                            api.Client().Hosts(), checkins, events, clock, seconds, threads);
  }
  // The registry keeps the service alive past the check-in state it uses:
  // its task ends first.
  ~Harness() { svc->Stop(); }
  json Registrations() { return api.State()["registrations"]; }
  size_t RegistrationCount() {
    const json regs = Registrations();
    return regs.is_array() ? regs.size() : 0;
  }
  // Starts the service and waits (a bounded real time) until the first
  // round, which runs on the service's task, is over.
  bool StartAndAwaitFirstRound() {
    svc->Start();
    return tq::testing::Eventually([&] { return Task("HostDiscovery") == "Started"; });
  }
  std::string Task(const std::string& name) {
    for (const auto& t : checkins.Status().Tasks.value_or(std::vector<apiclient::AgentTaskStatus>{})) {
      if (t.Name == name) return t.Status + (t.Event.empty() ? "" : " with event");
    }
    return "";
  }

  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  testing::InProcessAPI api;
  testing::FakeClock clock;
  tick::ClockSeconds seconds{clock};
  rt::Threads threads;
  discoveryConfig cfg;
  Registry registry{provider::sys::Table::Default(), [](std::string_view) {}};
  std::shared_ptr<serversDriver> driver = std::make_shared<serversDriver>();
  checkin::Checkin checkins{"tq-warden", "1.0.0", "# Built today abc123", api.Client().Agents(), clock};
  rt::Threads eventThreads;
  event::Sender events{api.Client().Events(), clock, eventThreads};
  std::shared_ptr<DiscoverService> svc;
};

TEST(DiscoverService, OneRequestPerRoundAndTheHostsItKnows) {
  Harness h;
  ASSERT_TRUE(h.api.Started());
  h.driver->servers = {"uuid-a", "uuid-b"};
  h.svc->Init();
  EXPECT_EQ(h.RegistrationCount(), 0u) << "the first round runs on the service's task, not in Init";
  ASSERT_TRUE(h.StartAndAwaitFirstRound());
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
  ASSERT_TRUE(h.StartAndAwaitFirstRound());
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
  ASSERT_TRUE(h.StartAndAwaitFirstRound());
  json regs = h.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_TRUE(regs[0]["data"].is_array());
  EXPECT_EQ(regs[0]["data"].size(), 0u);
  EXPECT_THAT(h.capture.Text(), HasSubstr("registering 0 discovered host(s)"));
  EXPECT_THAT(h.capture.Text(), HasSubstr("registration successful for 0 host(s)"));
  EXPECT_THAT(h.capture.Text(), HasSubstr("0 host(s) already registered"));
  EXPECT_EQ(h.Task("RegisterHosts"), "OK");
}

// A server that never answers stalls a round's driver; the round ends with
// its budget, and what it found before is registered.
TEST(DiscoverService, ARoundEndsWithItsBudget) {
  Harness h;
  h.driver->servers = {"uuid-a", "uuid-b", "uuid-c"};
  h.driver->stallAt = "uuid-b";
  h.svc->Init();
  h.svc->Start();
  ASSERT_TRUE(h.driver->stalled.WaitFor(core::SystemClock(), 5s));
  h.clock.Advance(kRoundBudget - 1s);
  EXPECT_EQ(h.RegistrationCount(), 0u);
  h.clock.Advance(1s);
  ASSERT_TRUE(tq::testing::Eventually([&] { return h.Task("HostDiscovery") == "Started"; }));
  const json regs = h.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  ASSERT_EQ(regs[0]["data"].size(), 1u);
  EXPECT_EQ(regs[0]["data"][0]["host"]["uuid"], "uuid-a");
  EXPECT_EQ(h.driver->asked, 2) << "nothing after the stalled server";
  EXPECT_THAT(h.capture.Text(), HasSubstr("host discovery round cut short after 1m0s; what is left waits for the "
                                          "next round"));
  EXPECT_EQ(h.Task("RegisterHosts"), "OK");
}

// The supervisor suspends discovery around each look at its agent list:
// that never waits for a round. The round waits instead, before its next
// step, and goes on after Resume.
TEST(DiscoverService, SuspendDoesNotWaitForARound) {
  Harness h;
  auto& clock = h.clock;
  h.driver->servers = {"uuid-a", "uuid-b", "uuid-c"};
  h.svc->Init();
  ASSERT_TRUE(h.StartAndAwaitFirstRound());
  ASSERT_EQ(h.RegistrationCount(), 1u);

  // The next round, on its tick, meets a server that does not answer. The
  // clock goes to the interval's boundary, then a second at a time to the
  // host's second in the interval, and no further: the round's budget is
  // not spent.
  h.driver->stallAt = "uuid-b";
  ASSERT_TRUE(clock.AwaitTimers(1));
  const core::Ts now = core::TsFromTime(clock.Now());
  const core::Ts boundary = tick::Ceil(now, 600);
  clock.Advance(std::chrono::seconds(boundary - now));
  const core::Ts due = tick::RandomlyWithin(boundary, 600, {static_cast<std::uint32_t>(kOsHost)});
  while (core::TsFromTime(clock.Now()) < due) {
    ASSERT_TRUE(clock.AwaitTimers(1));  // the ticker's next second
    clock.Advance(1s);
  }
  ASSERT_TRUE(h.driver->stalled.WaitFor(core::SystemClock(), 5s));
  {
    call suspend([&] { h.svc->Suspend(); });
    const bool prompt = suspend.ReturnedPromptly();
    if (!prompt) h.driver->answer.Fire();  // or the test would never end
    ASSERT_TRUE(prompt);
  }
  const int asked = h.driver->asked;
  h.driver->answer.Fire();
  ASSERT_TRUE(tq::testing::Eventually([&] { return h.driver->asked == asked + 1; }));
  EXPECT_EQ(h.RegistrationCount(), 1u) << "held before its next step";
  {
    call resume([&] { h.svc->Resume(); });
    ASSERT_TRUE(resume.ReturnedPromptly());
  }
  ASSERT_TRUE(tq::testing::Eventually([&] { return h.RegistrationCount() == 2; }));
  EXPECT_EQ(h.Registrations()[1]["data"].size(), 3u);
}

// Stopping the service ends a round at once; its hosts are not registered.
TEST(DiscoverService, StopCutsARoundShort) {
  Harness h;
  h.driver->servers = {"uuid-a", "uuid-b"};
  h.driver->stallAt = "uuid-b";
  h.svc->Init();
  h.svc->Start();
  ASSERT_TRUE(h.driver->stalled.WaitFor(core::SystemClock(), 5s));
  {
    call stop([&] { h.svc->Stop(); });
    const bool prompt = stop.ReturnedPromptly();
    if (!prompt) h.driver->answer.Fire();
    ASSERT_TRUE(prompt);
  }
  EXPECT_EQ(h.RegistrationCount(), 0u);
  EXPECT_EQ(h.Task("HostDiscovery"), "ExitedOK");
  EXPECT_THAT(h.capture.Text(), HasSubstr("host discovery stopping; the round's hosts are not registered"));
}

// A process named like a Redis server, listening on a dozen loopback ports
// that accept and never answer.
class stalledRedis final : public provider::ps::Process {
 public:
  explicit stalledRedis(std::string bindings) : bindings_(std::move(bindings)) {}
  const std::vector<std::string>& Args() const override { return args_; }
  std::string BaseName() const override { return "redis-server"; }
  bool IsAlive() override { return true; }
  core::Status Kill(provider::ps::Signal) override { return core::Ok(); }
  const std::string& Name() const override { return name_; }
  int PPid() const override { return 1; }
  int Pid() const override { return 4242; }
  core::Result<digest::Bytes> Sum(digest::Hash&) override { return core::Fail("no"); }
  std::string TCPBindings(int, bool) override { return bindings_; }
  core::Result<provider::ps::ProcessStatePtr> Wait() override { return core::Fail("no"); }
  std::string String() const override { return "redis-server:4242"; }

 private:
  std::string bindings_;
  std::string name_ = "/usr/bin/redis-server";
  std::vector<std::string> args_{"redis-server"};
};

TEST(DiscoverService, AServerThatNeverAnswersCostsARoundItsBudgetAtMost) {
  tq::testing::SilentServer silent(12, tq::testing::SilentServer::Then::kHold);
  provider::ps::Table ps = provider::ps::Table::Default();
  ps.FindProcsByName = [&](int, const std::vector<std::string>&) {
    return std::vector<provider::ps::ProcessPtr>{std::make_shared<stalledRedis>(silent.Bindings())};
  };
  Harness h(ps);
  drivers::RegisterServiceDrivers(h.registry);
  h.driver->servers = {"uuid-a"};
  h.svc->Init();
  h.svc->Start();
  ASSERT_TRUE(tq::testing::Eventually([&] { return silent.Accepted() == 1; })) << "the probe waits on a port";
  {
    call suspend([&] { h.svc->Suspend(); });
    ASSERT_TRUE(suspend.ReturnedPromptly());
  }
  {
    call resume([&] { h.svc->Resume(); });
    ASSERT_TRUE(resume.ReturnedPromptly());
  }
  // Out of time: the probe's wait ends at once, long before its own limit.
  h.clock.Advance(kRoundBudget);
  ASSERT_TRUE(
      tq::testing::Eventually([&] { return h.Task("HostDiscovery") == "Started"; },
                              std::chrono::duration_cast<std::chrono::milliseconds>(drivers::kRedisProbeLimit / 2)));
  EXPECT_EQ(silent.Accepted(), 1) << "no other port is tried once the round is over";
  const std::string log = h.capture.Text();
  EXPECT_THAT(log, HasSubstr("found redis-server, pid 4242 bound to " + silent.Bindings() +
                             " < rejected: discovery round cut short"));
  EXPECT_THAT(log, HasSubstr("host discovery round cut short after 1m0s"));
  const json regs = h.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["data"].size(), 1u) << "the host found before the stalled server";
}

}  // namespace
}  // namespace tq::warden::discovery

#include "warden/discovery/registry.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/config/option_value.h"
#include "lib/log/capture.h"
#include "testing/fake_io.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace tq::warden::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Counts the round before it throws, so a search that panics is still counted.
struct countingDriver final : Driver {
  void Discover(const Round&) override {
    ++rounds;
    if (panics) throw std::runtime_error("driver blew up");
  }
  int rounds = 0;
  bool panics = false;
};

struct fakeHandle final : HostHandle {
  std::uint64_t ID() override { return 42; }
  core::Result<StringMap> Options() override { return StringMap{}; }
  core::Status SetCredentials(const StringMap&) override { return core::Ok(); }
  // Reached just by agents that got past the registry's wrapper, so the list shows what the
  // wrapper let through.
  core::Status SetupAgent(const Agent& agent) override {
    setUp.push_back(agent.Name);
    return core::Ok();
  }
  std::string String() override { return "host 42"; }
  std::vector<std::string> setUp;
};

struct fakeRegistrar final : Registrar {
  std::vector<std::string> IgnoredBindings() override { return {}; }
  int MaxAvailableSlots() override { return slots; }
  std::uint64_t OsHostID() override { return 7; }
  std::string OsHostName() override { return "db1"; }
  Registration RegisterHost(const Host& host) override {
    registered.push_back(host.UUID);
    // Handle and error come together, so every registration looks like that of a host already
    // known.
    return {handle, ErrAlreadyRegistered};
  }
  // Negative means no limit; a test sets it to 0 to stop a round.
  int slots = -1;
  std::shared_ptr<fakeHandle> handle = std::make_shared<fakeHandle>();
  std::vector<std::string> registered;
};

// A registry with a visible driver (mysql, with an option) and a hidden one
// (vitess), as the program registers them.
struct Harness {
  // The function reads the flag when it is called, so a test can make the listing fail between two
  // rounds of the same registry.
  provider::sys::Table interfaceSlot() {
    provider::sys::Table sys = provider::sys::Table::Default();
    sys.NetInterfaces = [this]() -> core::Result<std::vector<inventory::NetInterface>> {
      if (!interfacesOk) return core::Fail("permission denied");
      return std::vector<inventory::NetInterface>{{"lo", "up|loopback|running", {"127.0.0.1/8", "::1/128"}}};
    };
    return sys;
  }

  Harness() {
    // The option is bound to a member of the harness, where the parsed value can be read back.
    DriverOpts mysqlOpts{{"query-capture", std::make_shared<tq::config::Option>(tq::config::Option{
                                               "How queries are captured", tq::config::Bind(capture), false, false})}};
    mysqlView = registry.RegisterDriver("mysql", mysql, {"tq-mysql-metrics", "tq-mysql-query"}, mysqlOpts, false);
    DriverOpts vitessOpts{{"secret", std::make_shared<tq::config::Option>(
                                         tq::config::Option{"A secret", tq::config::Bind(secret), false, true})}};
    registry.RegisterDriver("vitess", vitess, {"tq-vitess-metrics"}, vitessOpts, true);
    // Installed after both registrations, so the view returned above works only if the registry
    // passes the registrar on to existing drivers.
    registry.SetRegistrar(registrar);
  }

  bool interfacesOk = true;
  std::string panicText;
  // Has to be declared before the reference below, whose initialiser assigns to it. The flag and
  // the panic text come earlier still, because the registry's callbacks use them.
  std::unique_ptr<Registry> owned;
  Registry& registry =
      *(owned = std::make_unique<Registry>(interfaceSlot(), [this](std::string_view text) { panicText += text; }));
  std::shared_ptr<countingDriver> mysql = std::make_shared<countingDriver>();
  std::shared_ptr<countingDriver> vitess = std::make_shared<countingDriver>();
  std::shared_ptr<fakeRegistrar> registrar = std::make_shared<fakeRegistrar>();
  std::shared_ptr<DriverRegistrar> mysqlView;
  // Differs from the value the test parses, so a change proves that parsing reached the variable.
  std::string capture = "perf";
  std::string secret;
};

// Follows the on/off options from the command line to the drivers a round runs, and checks that
// being in use and being run are separate: a visible driver switched off runs 0 times but is still
// listed.
TEST(Registry, OptionsAndTheDriversAndAgentsInUse) {
  struct optionCase {
    std::vector<std::string> args;
    std::vector<std::string> usedDrivers;
    int mysqlRounds, vitessRounds;
  } cases[] = {
      {{}, {"mysql"}, 1, 0},
      {{"--use-drv-vitess"}, {"mysql", "vitess"}, 1, 1},
      // Off for discovery, but its agents stay known to the supervisor.
      {{"--use-drv-mysql=false"}, {"mysql"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Built anew for each case, since parsing changes the enabled flags and rounds add to the
    // counters.
    Harness h;
    testing::FakeProcess process;
    process.args = c.args;
    process.args.push_back("--drv-mysql-query-capture=slowlog");
    tq::config::Config cfg(process.Io());
    cfg.Name = "tq-warden";
    cfg.Init();
    // The options must be added before Parse, which would otherwise not know the arguments of the
    // case.
    h.registry.AddConfig(cfg);
    ASSERT_OK(cfg.Parse());
    EXPECT_EQ(h.capture, "slowlog");
    EXPECT_EQ(h.registry.DriverNames(DriverFilter::kUsed), c.usedDrivers);
    EXPECT_THAT(h.registry.DriverNames(DriverFilter::kAll), ElementsAre("mysql", "vitess"));
    EXPECT_THAT(h.registry.AgentNames(DriverFilter::kAll),
                ElementsAre("tq-mysql-metrics", "tq-mysql-query", "tq-vitess-metrics"));
    log::ScopedCapture quiet;
    h.registry.Discover(Round());
    EXPECT_EQ(h.mysql->rounds, c.mysqlRounds);
    EXPECT_EQ(h.vitess->rounds, c.vitessRounds);

    // The first text leaves hidden options out and the second includes them.
    const std::string visible = cfg.UsageText(false), all = cfg.UsageText(true);
    EXPECT_THAT(visible, HasSubstr("use-drv-mysql"));
    EXPECT_THAT(visible, HasSubstr("Enable mysql driver for automatic discovery"));
    EXPECT_THAT(visible, HasSubstr("drv-mysql-query-capture"));
    EXPECT_THAT(visible, Not(HasSubstr("vitess"))) << "a hidden driver's options are hidden";
    EXPECT_THAT(all, HasSubstr("drv-vitess-secret"));
  }

  // use-drivers naming nothing known: no driver runs.
  Harness h;
  // Disabling everything first makes the following call a list of what may run. The unknown name
  // switches nothing on, so both counters stay at 0, while the visible driver's agents are still
  // reported.
  h.registry.DisableAllDrivers();
  h.registry.EnableDriver("nosuchdriver");
  log::ScopedCapture quiet;
  h.registry.Discover(Round());
  EXPECT_EQ(h.mysql->rounds + h.vitess->rounds, 0);
  EXPECT_THAT(h.registry.AgentNames(DriverFilter::kUsed), ElementsAre("tq-mysql-metrics", "tq-mysql-query"));
}

TEST(Registry, ARoundContainsPanicsAndStopsWithoutSlots) {
  Harness h;
  // Hidden, and therefore off until enabled here. It sorts after mysql, so its count shows whether
  // the round survived the panic.
  h.registry.EnableDriver("vitess");
  h.mysql->panics = true;
  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  for (int round = 0; round < 2; ++round) h.registry.Discover(Round());
  EXPECT_EQ(h.vitess->rounds, 2) << "the next driver still runs";
  // Two rounds give two reports, each with the driver, the exception's text and the start of the
  // stack trace.
  EXPECT_EQ(testing::CountOf(h.panicText, "panic for mysql driver:\ndriver blew up\n#0 "), 2u) << h.panicText;
  const std::string log = capture.Text();
  EXPECT_EQ(testing::CountOf(log, "discovery failed for mysql\n"), 2u);
  EXPECT_THAT(log, HasSubstr("starting discovery for vitess\n"));
  // The interfaces are listed in the first of the two rounds only.
  EXPECT_EQ(testing::CountOf(log,
                             "network interfaces: <Iface: lo Flags: up|loopback|running Addrs: [127.0.0.1/8 "
                             "::1/128]>\n"),
            1u)
      << "once per process";
  EXPECT_EQ(testing::CountOf(log, "host discovery round finished\n"), 2u);

  // Zero slots end the third round before its first driver, so the count of 2 below does not grow.
  // The interface check comes before the drivers, so its warning appears all the same.
  h.registrar->slots = 0;
  h.interfacesOk = false;
  h.registry.Discover(Round());
  EXPECT_EQ(h.vitess->rounds, 2);
  EXPECT_THAT(capture.Text(), HasSubstr("no extra slots; aborting discovery\n"));
  EXPECT_THAT(capture.Text(), HasSubstr("cannot list network interfaces: permission denied\n"));
}

TEST(Registry, TheDriversViewNamesItAndGuardsItsAgents) {
  Harness h;
  EXPECT_EQ(h.mysqlView->DriverName(), "mysql");
  EXPECT_EQ(h.mysqlView->OsHostID(), 7u);
  Registration got = h.mysqlView->RegisterHost(Host{"uuid-1", "db1", "mysql", "", {}, false});
  // Both parts are asserted before the lines below dereference them.
  ASSERT_TRUE(got.handle);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(ErrAlreadyRegistered)) << "the handle of a known host comes with its error";
  EXPECT_EQ(got.handle->ID(), 42u);
  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  // Declared for mysql at registration, so it is passed on to the registrar's own handle.
  ASSERT_OK(got.handle->SetupAgent(Agent{"tq-mysql-query", {}}));
  // Not among the agents mysql declared. The error comes from the wrapper, and the inner handle's
  // list below holds just the first agent.
  auto refused = got.handle->SetupAgent(Agent{"tq-redis-metrics", {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAgentNotDefined));
  EXPECT_THAT(h.registrar->handle->setUp, ElementsAre("tq-mysql-query"));
  EXPECT_THAT(capture.Text(), HasSubstr("driver mysql tried to register undefined agent tq-redis-metrics"));
  EXPECT_EQ(TypeMismatch("u", "mysql", "pgsql").Message(),
            "type mismatch for host u; known as mysql, referenced as pgsql");
}

}  // namespace
}  // namespace tq::warden::discovery

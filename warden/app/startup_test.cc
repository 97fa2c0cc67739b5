#include "warden/app/startup.h"

#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "lib/xnet/transport.h"
#include "testing/api_fixture.h"
#include "testing/fake_clock.h"
#include "testing/fake_io.h"
#include "warden/app/exit_status.h"
#include "warden/app/oshost.h"
#include "warden/app/selftest.h"
#include "warden/provider/api/api.h"

namespace tq::warden::app {
namespace {

struct Run {
  std::string out, err;
  int status = -1;  // -1: the program goes on running
};

Run runStartup(std::vector<std::string> args, std::vector<std::string> env = {}, DriverCatalog drivers = {}) {
  Run run;
  testing::FakeClock clock;
  StartupErrors errors([&](std::string_view t) { run.err += t; });
  testing::FakeProcess process{std::move(args), std::move(env)};
  StartupEnv startupEnv{process.Io(), &clock, &errors, std::move(drivers), {}, core::Notification()};
  try {
    auto outcome = Startup(startupEnv);
    if (auto* status = std::get_if<int>(&outcome)) run.status = *status;
  } catch (const testing::ExitCalled& e) {
    run.status = e.status;
  }
  run.out = process.out;
  return run;
}

TEST(Startup, ExitStatusesAndMessages) {
  const std::string token = "--api-token=0123456789abcdef0123456789abcdef";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--nosuch"}, 2, "flag provided but not defined: -nosuch\n"},
      {{}, 3, "api-token flag required\n"},
      {{"--silent"}, 3, ""},
      {{token}, -1, ""},
      {{"--version"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--help-secret"}, 0, ""},
      {{"--license"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::ListText(c.args));
    auto run = runStartup(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(Startup, HelpSecretShowsHiddenOptions) {
  auto help = runStartup({"--help"});
  auto secret = runStartup({"--help-secret"});
  for (const char* name : {"-foreground=", "-silent=", "-api-token="}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
    EXPECT_NE(secret.out.find(name), std::string::npos) << name;
  }
  for (const char* name : {"-self-test=", "-license=", "-help-secret="}) {
    EXPECT_EQ(help.out.find(name), std::string::npos) << name;
    EXPECT_NE(secret.out.find(name), std::string::npos) << name;
  }
}

TEST(Startup, ListingsOfAgentsAndDrivers) {
  DriverCatalog drivers{{"redis", "mysql", "es"}, {"tq-mysql-metrics", "tq-es-metrics"}};
  auto agents = runStartup({"--all-known-agents"}, {}, drivers);
  EXPECT_EQ(agents.status, 0);
  EXPECT_EQ(agents.out, "tq-aggregator\ntq-es-metrics\ntq-mysql-metrics\ntq-os-metrics\n");
  auto names = runStartup({"--all-known-drivers"}, {}, drivers);
  EXPECT_EQ(names.out, "es\nmysql\nredis\n");
}

// proxy-uri may carry a user and password; every place that shows the URI
// shows the password as "xxxxx" and the rest as given. The port is out of
// range, so the proxy set-up fails and quotes the URI too.
TEST(Startup, TheProxyPasswordIsShownNowhere) {
  const std::string uri = "http://proxyuser:S3cretPass@proxy.example:99999";
  const std::string proxyArg = "--proxy-uri=" + uri;
  const std::string token = "--api-token=0123456789abcdef0123456789abcdef";
  struct Place {
    const char* name;
    std::function<std::string()> shown;
  } places[] = {
      {"--help current values",
       [&] {
         return runStartup({"--help", proxyArg}).out;
       }},
      {"--help-secret current values",
       [&] {
         return runStartup({"--help-secret", proxyArg}).out;
       }},
      {"configuration report",
       [&] {
         testing::InProcessAPI dev;
         testing::FakeClock clock;
         testing::FakeProcess process{{proxyArg}, {}};
         auto opts = config::Options(process.Io(), clock);
         if (!dev.Started() || !opts) return std::string("no report");
         ReportConfig(**opts, provider::api::Table::For(dev.Client()), 1000);
         return dev.State()["configReports"].dump();
       }},
      {"proxy set-up error", [&] { return xnet::NetSetup(uri, false, false).error().Message(); }},
      {"start-up's bad proxy line",
       [&] {
         auto run = runStartup({token, proxyArg});
         EXPECT_EQ(run.status, kExitBadNetwork);
         return run.err;
       }},
      {"self-test's bad proxy line",
       [&] {
         log::ScopedCapture capture;
         auto run = runStartup({"--self-test", "--api-token=NO", proxyArg});
         EXPECT_EQ(run.status, kSelfTestNetwork);
         return capture.Text();
       }},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    std::string shown = p.shown();
    EXPECT_EQ(shown.find("S3cretPass"), std::string::npos) << shown;
    EXPECT_NE(shown.find("http://proxyuser:xxxxx@proxy.example:99999"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace tq::warden::app

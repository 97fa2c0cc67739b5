/*
 * Runs the start-up's host lookup, registration, agent registration, API options and configuration
 * report against an in-process development API, then checks the stored state, the recorded pauses
 * and the captured log. The fixture shares one API, client, option source and retry object among
 * the steps of a test. Pauses are recorded rather than waited for, and a hook run during each one
 * lets a test change the server or ask for a stop between two attempts.
 */
#include "warden/app/oshost.h"

#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "testing/api_fixture.h"
#include "testing/fake_clock.h"
#include "testing/fake_io.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "warden/config/options.h"
#include "warden/provider/api/api.h"

namespace tq::warden::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A development API in-process, reached through a real HTTP client; the
// retry pauses go to `onSleep` instead of the clock.
class OsHostTest : public ::testing::Test {
 protected:
  testing::InProcessAPI dev;
  apiclient::Client* client = &dev.Client();
  provider::api::Table api = provider::api::Table::For(dev.Client());
  testing::FakeClock clock;
  std::vector<core::Duration> sleeps;
  std::function<void()> onSleep = [] {};
  inventory::OsHostInfo info{"linux", "amd64", "6.1.0", "db7", ""};
  bool stopped = false;
  // The order matters: the pause is recorded, the hook runs, and only then is `stopped` read, so a
  // hook that sets it ends the retries in that same pause.
  Retry retry{[this](core::Duration d) {
                sleeps.push_back(d);
                onSleep();
                return !stopped;
              },
              [this] { return stopped; }};
  log::ScopedCapture capture;

  testing::FakeProcess process;

  void SetUp() override { ASSERT_TRUE(dev.Started()); }

  // Replaces the arguments of the shared process and parses them afresh; whatever a test put in
  // `process.env` must be there before this call. EXPECT is used because gtest's ASSERT macros
  // need a function returning void.
  std::unique_ptr<config::OptionSet> options(std::vector<std::string> args) {
    process.args = std::move(args);
    auto o = config::Options(process.Io(), clock);
    EXPECT_TRUE(o.has_value());
    return std::move(*o);
  }
  json state() { return dev.State(); }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void fault(const json& f) { ASSERT_EQ(dev.Fault(f), 204); }
};

TEST_F(OsHostTest, RegistersANewHostWithItsAgentsAndTheInstallHold) {
  auto opts = options({"--install-id=42"});
  auto found = LookupOsHost(*opts, api, retry, info);
  ASSERT_OK(found);
  // A host the API does not know is a successful lookup with an empty value, not an error.
  EXPECT_FALSE(*found);
  auto host = RegisterOsHost(*opts, api, retry, info);
  ASSERT_OK(host);
  // The development API numbers hosts from 1000, which is why later checks can name 1000 and 1001
  // outright.
  EXPECT_EQ(host->ID, 1000u);
  auto stored = state()["hosts"][0];
  EXPECT_EQ(stored["uuid"], info.GetUUID());
  EXPECT_EQ(stored["type"], "os");
  EXPECT_EQ(stored["description"], "Server db7 version 6.1.0");
  EXPECT_EQ(stored["os"], TargetOS());
  EXPECT_EQ(stored["options"]["install-id"], "42");
  EXPECT_EQ(opts->ConfigPollInterval().second, 5s) << "the registration hold runs";

  ASSERT_OK(RegisterOsAgents(*opts, api, retry, host->ID));
  // Agents are stored under the host's ID as a string key, while `targetHost` inside each one is a
  // number.
  auto agents = state()["agents"]["1000"];
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0]["agent"], "tq-warden");
  EXPECT_EQ(agents[2]["agent"], "tq-os-metrics");
  EXPECT_EQ(agents[1]["version"], opts->Version());
  EXPECT_EQ(agents[1]["targetHost"], 1000);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(OsHostTest, LookupCorrectsTheSystemAndRetriesDuplicates) {
  auto opts = options({"--lookup-retry-interval=3s"});
  // Two hosts with the same UUID get the IDs 1000 and 1001. Both carry a wrong OS but the right
  // architecture, so only the OS may be corrected.
  apiclient::Host stale;
  stale.UUID = info.GetUUID();
  stale.Os = "freebsd";
  stale.Arch = TargetArch();
  ASSERT_OK(client->Hosts().Create(stale).result);
  ASSERT_OK(client->Hosts().Create(stale).result);
  // The first lookup finds two hosts and pauses for 3s; deleting 1001 in that pause leaves one
  // match for the second lookup, hence exactly one recorded pause.
  onSleep = [&] { client->Hosts().Delete(1001); };

  auto found = LookupOsHost(*opts, api, retry, info);
  ASSERT_OK(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ID, 1000u);
  EXPECT_EQ(sleeps, std::vector<core::Duration>{3s});
  EXPECT_EQ(state()["hosts"][0]["os"], TargetOS());
  auto lines = capture.Text();
  EXPECT_NE(lines.find("host lookup by uuid found 2 hosts"), std::string::npos) << lines;
  EXPECT_NE(lines.find(std::string("updating OS from freebsd to ") + TargetOS()), std::string::npos) << lines;
  EXPECT_EQ(lines.find("updating arch"), std::string::npos);
}

TEST_F(OsHostTest, DeactivationEndsTheRetriesAPlain401DoesNot) {
  auto opts = options({});
  // With a count of 1 only the first POST is refused. The second succeeds after one pause of 60s,
  // so a 401 alone does not end the registration.
  fault({{"path", "^/api/v2/hosts$"}, {"method", "POST"}, {"status", 401}, {"count", 1}});
  auto host = RegisterOsHost(*opts, api, retry, info);
  ASSERT_OK(host);
  EXPECT_EQ(sleeps, std::vector<core::Duration>{60s});
  EXPECT_NE(capture.Text().find("unable to register OS (retrying in 1m0s): HTTP Status Code: 401 Unauthorized"),
            std::string::npos);

  // From here on the account is deactivated, and each of the three steps must return
  // ErrUnauthorized to its caller instead of retrying.
  ASSERT_EQ(dev.Put("/admin/deactivated", "true", "text/plain"), 204);
  auto denied = RegisterOsHost(*opts, api, retry, info);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(ErrUnauthorized));
  EXPECT_TRUE(LookupOsHost(*opts, api, retry, info).error().Is(ErrUnauthorized));
  EXPECT_TRUE(RegisterOsAgents(*opts, api, retry, 1000).error().Is(ErrUnauthorized));
}

// A wrong token is retried for ever: the log says, now and then, that the
// token is what the API refuses and where it was read from, never what it is.
TEST_F(OsHostTest, ARefusedTokenIsNamedByItsSource) {
  // The space after the equals sign is deliberate: the end of the expected hint, about white
  // space, depends on it.
  process.env = {"TQ_API_TOKEN= 0123456789abcdef"};
  auto opts = options({"--lookup-retry-interval=1m"});
  // Six refusals one minute apart fall at minutes 0 to 5. The hint is due at the first and again
  // at the sixth, while the plain error line appears for all six; the seventh request succeeds.
  fault({{"path", "^/api/v2/hosts$"}, {"method", "GET"}, {"status", 401}, {"count", 6}});
  auto found = LookupOsHost(*opts, api, retry, info);
  ASSERT_OK(found);
  EXPECT_EQ(sleeps.size(), 6u);
  const std::string hint =
      "the API refused the token (401 Unauthorized): check the api-token read from the environment (TQ_API_TOKEN); "
      "it begins or ends with white space";
  EXPECT_EQ(testing::CountOf(capture.Text(), hint), 2u) << "the first refusal, then five minutes of retries later\n"
                                                        << capture.Text();
  EXPECT_EQ(testing::CountOf(capture.Text(), "can't get host by uuid: HTTP Status Code: 401 Unauthorized"), 6u);
  // The search leaves out the leading space, so the token is caught in the log with or without it.
  EXPECT_EQ(capture.Text().find("0123456789abcdef"), std::string::npos);
}

TEST_F(OsHostTest, AStopEndsEveryRetryingStep) {
  auto opts = options({});
  // Without a count or a method the fault goes on answering every request under this path, so none
  // of the three steps can succeed.
  fault({{"path", "^/api/v2/"}, {"status", 500}});
  onSleep = [&] { stopped = true; };
  EXPECT_TRUE(LookupOsHost(*opts, api, retry, info).error().Is(ErrStartupStopped));
  // The flag outlives the call that it stopped; it is cleared so that the next step gets as far as
  // its own first pause.
  stopped = false;
  EXPECT_TRUE(RegisterOsHost(*opts, api, retry, info).error().Is(ErrStartupStopped));
  stopped = false;
  EXPECT_TRUE(RegisterOsAgents(*opts, api, retry, 1000).error().Is(ErrStartupStopped));
  // One pause for each step: the lookup waits 10s by default, the two registrations 60s.
  EXPECT_EQ(sleeps, (std::vector<core::Duration>{10s, 60s, 60s}));
}

TEST_F(OsHostTest, APIOptionsYieldToEarlierSourcesAndTheReportMasksSecrets) {
  auto* fromAPI = R"({"log-level":"6","checkin-interval":"30s"})";
  ASSERT_EQ(dev.Put("/admin/hosts/1000/agents/tq-warden/config", fromAPI), 204);
  // The check-in interval is set on the command line and by the API, the log level by the API
  // alone: 45s must stand against 30s, and level 6 must take effect.
  auto opts = options({"--api-token=" + testing::kDevToken, "--checkin-interval=45s"});
  ApplyAPIOptions(*opts, api, 1000);
  EXPECT_EQ(opts->LogLevel(), log::LogLevel::Debug);
  EXPECT_EQ(log::GetLevel(), log::LogLevel::Debug);
  EXPECT_EQ(opts->CheckinInterval(), 45s);

  ReportConfig(*opts, api, 1000);
  auto elems = state()["configReports"][0]["config"]["Elems"];
  EXPECT_EQ(elems["log-level"], json({{"value", "6"}, {"source", "api"}}));
  // An option left at its default is reported without a source.
  EXPECT_EQ(elems["help"], json({{"value", "false"}}));
  EXPECT_EQ(elems["api-token"], json({{"value", "secret"}, {"source", "cmdline"}, {"sensitive", true}}));

  // The global level was Debug at the check above. With 4 on the command line the API's 6 must
  // lose, and the global level must end at Info.
  auto quiet = options({"--log-level=4"});
  ApplyAPIOptions(*quiet, api, 1000);
  EXPECT_EQ(log::GetLevel(), log::LogLevel::Info);
}

}  // namespace
}  // namespace tq::warden::app

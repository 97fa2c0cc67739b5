/*
 * Drives the option set end to end: a fake process supplies arguments, environment, files and
 * start directory, Options() registers and parses them, and the checks read the result back
 * through the getters or the registry. A fake clock moves time for the polling holds. The cases
 * cover which source wins, which values are refused, how relative paths are resolved and what
 * stays fixed after first use. The golden tests at the end skip parsing and compare the usage
 * texts of a freshly built set with stored files.
 */
#include "warden/config/options.h"

#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/fake_io.h"
#include "testing/matchers.h"

namespace tq::warden::config {
namespace {

using namespace std::chrono_literals;

using Process = testing::FakeProcess;

// A file that cannot be opened gives an empty string rather than an error, so a missing golden
// file shows up as a text mismatch.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(TQ_TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pair is (normal interval, hold interval). With no hold active both are the 15s default; a
// registration hold lowers the second to the default hold of 5s for one minute of clock time.
TEST(ConfigPollInterval, RegistrationHoldAndDynamicHold) {
  testing::FakeClock clock;
  Process p;
  auto opts = Options(p.Io(), clock);
  ASSERT_OK(opts);
  auto& o = **opts;
  using Pair = std::pair<core::Duration, core::Duration>;
  EXPECT_EQ(o.ConfigPollInterval(), Pair(15s, 15s));
  o.EnforceRegistrationHold();
  EXPECT_EQ(o.ConfigPollInterval(), Pair(15s, 5s));
  clock.Advance(59s);
  EXPECT_EQ(o.ConfigPollInterval(), Pair(15s, 5s));
  // The end is exclusive: at 59s the hold still counts, at exactly 60s it is over and the second
  // value is back at 15s.
  clock.Advance(1s);
  EXPECT_EQ(o.ConfigPollInterval(), Pair(15s, 15s));

  o.EnforceRegistrationHold();
  // A dynamic hold outranks the registration hold, so 2s replaces 5s. Setting it to zero clears
  // it, and the registration hold shows again because the clock has not moved since it was
  // started.
  o.SetConfigPollIntervalHold(2s);
  EXPECT_EQ(o.ConfigPollInterval(), Pair(15s, 2s));
  o.SetConfigPollIntervalHold(0s);
  EXPECT_EQ(o.ConfigPollInterval(), Pair(15s, 5s));
}

TEST(Options, EnvironmentYieldsToTheCommandLine) {
  testing::FakeClock clock;
  Process p;
  p.env = {"TQ_LOG_LEVEL=6", "TQ_API_TOKEN=abc", "TQ_IGNORE_BINDINGS=127.0.0.1:3306,[::1]:5432"};
  auto fromEnv = Options(p.Io(), clock);
  ASSERT_OK(fromEnv);
  EXPECT_EQ((*fromEnv)->LogLevel(), log::LogLevel::Debug);
  EXPECT_EQ((*fromEnv)->APIToken(), "abc");
  EXPECT_EQ((*fromEnv)->IgnoreBindings(), (std::vector<std::string>{"127.0.0.1:3306", "[::1]:5432"}));
  EXPECT_EQ((*fromEnv)->CurrentConfig()["api-token"].Sensitive, true);

  // The environment still holds TQ_LOG_LEVEL=6 here, so both sources give a level: 3 has to win
  // over 6, and the reported source has to follow the winner.
  p.args = {"--log-level=3"};
  auto fromArgs = Options(p.Io(), clock);
  ASSERT_OK(fromArgs);
  EXPECT_EQ((*fromArgs)->LogLevel(), log::LogLevel::Warn);
  EXPECT_EQ((*fromArgs)->CurrentConfig()["log-level"].Source, "cmdline");
}

// Numbers and names lead to the same levels, and names match in any letter case. An unknown name
// or an empty value makes the parse fail instead of falling back to the default.
TEST(Options, LogLevelsByNumberOrName) {
  testing::FakeClock clock;
  struct Case {
    std::string given;
    std::optional<log::LogLevel> want;  // none: refused
  } cases[] = {
      {"6", log::LogLevel::Debug},
      {"DEBUG", log::LogLevel::Debug},
      {"debug", log::LogLevel::Debug},
      {"Warn", log::LogLevel::Warn},
      {"disabled", log::LogLevel::Disabled},
      {"SOURCE", log::LogLevel::Source},
      {"loud", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    Process p({"--log-level=" + c.given});
    auto o = Options(p.Io(), clock);
    // A refused value leaves no option set behind, so the loop must move on before the dereference
    // below.
    if (!c.want) {
      EXPECT_FALSE(o);
      continue;
    }
    ASSERT_OK(o);
    EXPECT_EQ((*o)->LogLevel(), *c.want);
  }
  // Names are accepted from a configuration file too; this path is the first of the default
  // configuration files, so no argument has to name it.
  Process fromFile;
  fromFile.files["/etc/quillfern/tq-warden.conf"] = R"({"log-level": "verbose"})";
  auto o = Options(fromFile.Io(), clock);
  ASSERT_OK(o);
  EXPECT_EQ((*o)->LogLevel(), log::LogLevel::Verbose);
}

// A daemon works in "/": relative directories are resolved once, against
// the directory the program was started in, before anything uses them.
TEST(Options, RelativeDirectoriesBecomeAbsolute) {
  testing::FakeClock clock;
  Process p({"--lock-dir=rel/lock", "--pid-dir=./run/", "--agent-install-dir=bin/", "--log-dir=/var/log/q",
             "--download-dir=../dl"});
  // Paths are joined to this directory and normalised: "./run/" becomes "/tmp/w/run/" with its
  // trailing slash kept, "../dl" climbs to "/tmp/dl", and the already absolute log directory is
  // unchanged.
  p.startDir = "/tmp/w";
  auto o = Options(p.Io(), clock);
  ASSERT_OK(o);
  EXPECT_EQ((*o)->LockDir(), "/tmp/w/rel/lock");
  EXPECT_EQ((*o)->PidDir(), "/tmp/w/run/");
  EXPECT_EQ((*o)->AgentInstallDir(), "/tmp/w/bin/");
  EXPECT_EQ((*o)->LogDir(), "/var/log/q");
  EXPECT_EQ((*o)->DownloadDir(), "/tmp/dl");
  EXPECT_EQ((*o)->CurrentConfig()["lock-dir"].Value, "/tmp/w/rel/lock") << "reported as used";
}

// On the command line an out-of-range value fails the whole parse with the exact message given;
// from the environment the same value is dropped and parsing succeeds.
TEST(Options, IntervalsThatWouldSpinAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;  // "" when accepted
  } cases[] = {
      {{"--checkin-interval=-5s"},
       {},
       "invalid value \"-5s\" for flag -checkin-interval: a positive duration is expected"},
      {{"--checkin-interval=0s"},
       {},
       "invalid value \"0s\" for flag -checkin-interval: a positive duration is expected"},
      {{"--config-poll-interval=-1s"},
       {},
       "invalid value \"-1s\" for flag -config-poll-interval: a positive duration is expected"},
      {{"--lookup-retry-interval=0s"},
       {},
       "invalid value \"0s\" for flag -lookup-retry-interval: a positive duration is expected"},
      {{"--register-retry-interval=-1m"},
       {},
       "invalid value \"-1m\" for flag -register-retry-interval: a positive duration is expected"},
      {{"--lock-poll-interval=0"},
       {},
       "invalid value \"0\" for flag -lock-poll-interval: a positive number is expected"},
      {{"--log-max-size=-1"}, {}, "invalid value \"-1\" for flag -log-max-size: a non-negative number is expected"},
      {{"--host-discovery-interval=-10m"},
       {},
       "invalid value \"-10m\" for flag -host-discovery-interval: a non-negative duration is expected"},
      // The environment's rejected values are ignored: the default stays.
      {{}, {"TQ_CHECKIN_INTERVAL=-5s"}, ""},
      // Zero keeps its meaning where it has one.
      {{"--log-max-size=0", "--host-discovery-interval=0s", "--startup-network-retry-interval=0s"}, {}, ""},
      {{"--checkin-interval=30s", "--lock-poll-interval=250"}, {}, ""},
  };
  testing::FakeClock clock;
  for (const auto& c : cases) {
    // A case without arguments is labelled by its first environment entry, so each case needs at
    // least one of the two.
    SCOPED_TRACE(c.args.empty() ? c.env[0] : c.args[0]);
    Process p;
    p.args = c.args;
    p.env = c.env;
    auto o = Options(p.Io(), clock);
    if (c.error.empty()) {
      ASSERT_OK(o);
      // For the ignored "-5s" from the environment this shows that the rejected value did not
      // reach the field.
      EXPECT_GT((*o)->CheckinInterval(), 0s);
    } else {
      EXPECT_ERROR(o, c.error);
    }
  }
}

TEST(Options, DefaultsOfTheTable) {
  testing::FakeClock clock;
  Process p;
  auto o = Options(p.Io(), clock);
  ASSERT_OK(o);
  EXPECT_EQ((*o)->AppName(), "tq-warden");
  EXPECT_EQ((*o)->ConfigFiles(), "/etc/quillfern/tq-warden.conf,/etc/quillfern/global.conf");
  EXPECT_EQ((*o)->CheckinInterval(), 1min);
  // Negative means no limit: discovery then reports its free slots as -1.
  EXPECT_EQ((*o)->HostDiscoveryLimit(), -1);
  EXPECT_EQ((*o)->LockDir(), "/var/lock/quillfern");
  EXPECT_EQ((*o)->LogType(), "file");
  EXPECT_EQ((*o)->RobustnessRate(), 1.0);
  EXPECT_TRUE((*o)->FetchConfig());
  EXPECT_TRUE((*o)->UseDrivers().empty());
  // A prefix test: rfind with position 0 can match only at the start, and the rest of the build
  // text is left open.
  EXPECT_EQ((*o)->BuildVersion().rfind("# Built", 0), 0u);
}

// The run options are built on the first call and kept. Later changes to the rate or timeout,
// whatever their source, do not reach them, so the returned reference stays valid and constant for
// callers that hold on to it.
TEST(Options, RobustRunOptsAreMadeOnce) {
  testing::FakeClock clock;
  Process p;
  p.args = {"--robust-rate=2.5", "--robust-timeout=30s"};
  auto o = Options(p.Io(), clock);
  ASSERT_OK(o);
  const auto& first = (*o)->RobustRunOpts();
  EXPECT_EQ(first.RateLimit, 2.5);
  EXPECT_EQ(first.Timeout, 30s);
  EXPECT_TRUE(first.PrintStack);
  (*o)->SetMultipleWithSource("api", {{"robust-rate", "9"}});
  (*o)->Registry().SetMultiple({{"robust-timeout", "1s"}});
  EXPECT_EQ(&(*o)->RobustRunOpts(), &first);
  EXPECT_EQ((*o)->RobustRunOpts().RateLimit, 2.5);
}

TEST(Options, DriverOptionsComeAfterTheProgramsOwn) {
  testing::FakeClock clock;
  Process p;
  bool useMysql = true;
  p.args = {"--use-drv-mysql=false"};
  // The callback runs before the command line is parsed, so the flag is already registered when it
  // is met. The option is bound to the local, which is how parsing turns it to false.
  auto o = Options(p.Io(), clock, [&](tq::config::Config& c) { c.Add(useMysql, "use-drv-mysql", "Use mysql"); });
  ASSERT_OK(o);
  EXPECT_FALSE(useMysql);
}

// Golden texts: every option's name, default, hidden mark and usage text.
class UsageGolden : public ::testing::Test {
 protected:
  // Declaration order matters: the initializer of set uses clock and p, so both must come before
  // it.
  testing::FakeClock clock;
  Process p;
  std::unique_ptr<OptionSet> set = NewOptionSet(p.Io(), clock);
  void SetUp() override {
    // Version and build text are pinned so that the golden files do not change with each build.
    set->Registry().Version = "1.0.0";
    set->Registry().BuildVersion = "# Built for tests";
  }
};

TEST_F(UsageGolden, Help) { EXPECT_EQ(set->Registry().UsageText(false), golden("help.txt")); }
TEST_F(UsageGolden, HelpSecret) { EXPECT_EQ(set->Registry().UsageText(true), golden("help_secret.txt")); }
TEST_F(UsageGolden, HelpJSON) { EXPECT_EQ(set->Registry().UsageJSONText(false, false) + "\n", golden("help.json")); }

}  // namespace
}  // namespace tq::warden::config

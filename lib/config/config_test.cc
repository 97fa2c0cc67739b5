#include "lib/config/config.h"

#include <gtest/gtest.h>

#include "testing/fake_io.h"
#include "testing/matchers.h"

namespace tq::config {
namespace {

using namespace std::chrono_literals;

using testing::ExitCalled;

// A small program's registry over an in-memory process: arguments,
// environment, files, standard output and exit.
class RegistryTest : public ::testing::Test {
 protected:
  testing::FakeProcess process;
  std::vector<std::string>& args = process.args;
  std::vector<std::string>& env = process.env;
  std::map<std::string, std::string>& files = process.files;
  std::string& out = process.out;
  std::map<std::string, std::string> store;
  bool storeAvailable = false;

  std::string token;
  std::int64_t level = 4;
  std::uint64_t pollMs = 1000;
  bool foreground = false;
  core::Duration interval = 60s;
  StringSlice drivers;
  std::string secretHidden = "x";

  std::unique_ptr<Config> NewConfig() {
    Io io = process.Io();
    if (storeAvailable)
      io.ReadParameterStore =
          [this](const std::vector<std::string>&) -> core::Result<std::map<std::string, std::string>> { return store; };
    auto c = std::make_unique<Config>(std::move(io));
    c->Name = "prog";
    c->Version = "1.0.0";
    c->Synopsis = "a test program";
    c->BuildVersion = "# Built today";
    c->EnvPrefix = "TQ";
    c->ConfigFile = "/etc/prog.conf,/etc/global.conf";
    c->Init();
    c->Add(token, "api-token", "The token");
    c->Add(level, "log-level", "Logging level");
    c->Add(pollMs, "lock-poll-interval", "Milliseconds between polls");
    c->Add(foreground, "foreground", "Don't daemonize");
    c->Add(interval, "checkin-interval", "Interval between checkins");
    c->Add(drivers, "use-drivers", "Drivers");
    c->AddMultiple({{"self-test", {"Quietly exits", Bind(secretHidden), true, false}}});
    c->Sensitive({"api-token"});
    return c;
  }

  // Runs Parse and reports the exit status it asked for, or -1.
  int ParseExpectingExit(Config& c) {
    try {
      auto st = c.Parse();
      (void)st;
    } catch (const ExitCalled& e) {
      return e.status;
    }
    return -1;
  }
};

TEST_F(RegistryTest, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    const char* err;  // nullptr: accepted
    std::int64_t level;
    bool foreground;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--log-level=6"}, nullptr, 6, false, {}},
      {{"-log-level", "6"}, nullptr, 6, false, {}},
      {{"--log-level", "6"}, nullptr, 6, false, {}},
      {{"--log-level=1", "--log-level=2"}, nullptr, 2, false, {}},
      {{"--foreground"}, nullptr, 4, true, {}},
      {{"--foreground=false"}, nullptr, 4, false, {}},
      {{"--foreground", "false", "--log-level=6"}, nullptr, 4, true, {"false", "--log-level=6"}},
      {{"-", "--log-level=6"}, nullptr, 4, false, {"-", "--log-level=6"}},
      {{"--", "--log-level=6"}, nullptr, 4, false, {"--log-level=6"}},
      {{"plain", "--foreground"}, nullptr, 4, false, {"plain", "--foreground"}},
      {{"--nosuch"}, "flag provided but not defined: -nosuch", 4, false, {}},
      {{"---log-level=6"}, "bad flag syntax: ---log-level=6", 4, false, {}},
      {{"-=x"}, "bad flag syntax: -=x", 4, false, {}},
      {{"--log-level"}, "flag needs an argument: -log-level", 4, false, {}},
      {{"--log-level=abc"}, "invalid value \"abc\" for flag -log-level: parse error", 4, false, {}},
      {{"--log-level=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -log-level: value out of range",
       4,
       false,
       {}},
      {{"--foreground=maybe"}, "invalid boolean value \"maybe\" for -foreground: parse error", 4, false, {}},
      {{"--use-drivers="}, "invalid value \"\" for flag -use-drivers: empty list", 4, false, {}},
      {{"--checkin-interval=30"}, "invalid value \"30\" for flag -checkin-interval: parse error", 4, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::ListText(c.args));
    level = 4;
    foreground = false;
    args = c.args;
    auto config = NewConfig();
    auto st = config->Parse();
    if (c.err) {
      EXPECT_ERROR(st, c.err);
    } else {
      EXPECT_OK(st);
      EXPECT_EQ(config->Args(), c.rest);
    }
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(foreground, c.foreground);
  }
}

TEST_F(RegistryTest, FirstSourceWinsAndIsRecorded) {
  args = {"--log-level=6"};
  env = {"TQ_LOG_LEVEL=5", "TQ_API_TOKEN=from-env", "tq_foreground=true", "TQ_LOCK_POLL_INTERVAL", "OTHER=1"};
  files["/etc/prog.conf"] = R"({"api-token": "from-file", "checkin-interval": "30s", "nosuch": 1})";
  files["/etc/global.conf"] = R"({"checkin-interval": "45s", "lock-poll-interval": "1000000"})";
  storeAvailable = true;
  store = {{"lock-poll-interval", "7"}, {"foreground", "true"}};
  auto config = NewConfig();
  config->ParameterStorePrefix = "/prod/prog";
  ASSERT_OK(config->Parse());

  EXPECT_EQ(level, 6);
  EXPECT_EQ(token, "from-env");
  EXPECT_EQ(interval, 30s);
  EXPECT_EQ(pollMs, 1000000u);
  EXPECT_TRUE(foreground);
  auto current = config->CurrentConfig();
  EXPECT_EQ(current["log-level"], (CurrentOption{"6", "cmdline", false}));
  EXPECT_EQ(current["api-token"], (CurrentOption{"from-env", "environ", true}));
  EXPECT_EQ(current["checkin-interval"], (CurrentOption{"30s", "cfgfile", false}));
  EXPECT_EQ(current["lock-poll-interval"], (CurrentOption{"1000000", "cfgfile", false}));
  EXPECT_EQ(current["foreground"], (CurrentOption{"true", "awsps", false}));
  EXPECT_EQ(current["use-drivers"], (CurrentOption{"", "", false}));
  EXPECT_TRUE(current.contains("help")) << "built-in options are reported too";

  config->SetMultipleWithSource("api", {{"log-level", "1"}, {"use-drivers", "mysql"}, {"nosuch", "x"}});
  current = config->CurrentConfig();
  EXPECT_EQ(level, 6);
  EXPECT_EQ(current["use-drivers"], (CurrentOption{"mysql", "api", false}));
}

// A detaching program moves secrets from its command line into the
// environment; the copy that runs still reports them as the operator gave
// them.
TEST_F(RegistryTest, OptionsCarriedFromTheCommandLineKeepTheirSource) {
  env = {"TQ_API_TOKEN=S3cret", "TQ_LOG_LEVEL=5", "__CARRIED=api-token,nosuch"};
  auto config = NewConfig();
  config->CarriedArgsVar = "__CARRIED";
  ASSERT_OK(config->Parse());
  auto current = config->CurrentConfig();
  EXPECT_EQ(current["api-token"].Source, "cmdline");
  EXPECT_EQ(current["log-level"].Source, "environ") << "set in the environment by the operator";

  // Without the variable named, the environment is the source.
  auto plain = NewConfig();
  ASSERT_OK(plain->Parse());
  EXPECT_EQ(plain->CurrentConfig()["api-token"].Source, "environ");
}

TEST_F(RegistryTest, ConfigurationFileErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {"large number",
       R"({"lock-poll-interval": 1000000})",
       {},
       "configuration file /etc/prog.conf: key \"lock-poll-interval\": parse error (give durations and large integers "
       "as JSON strings, e.g. \"30s\")"},
      {"duration number",
       R"({"checkin-interval": 30})",
       {},
       "configuration file /etc/prog.conf: key \"checkin-interval\": parse error (give durations and large integers "
       "as JSON strings, e.g. \"30s\")"},
      {"boolean as a word",
       R"({"foreground": "yes"})",
       {},
       "configuration file /etc/prog.conf: key \"foreground\": parse error (true or false)"},
      {"empty file", "", {}, "configuration file /etc/prog.conf: unexpected end of JSON input"},
      {"truncated", R"({"api-token": "abc)", {}, "configuration file /etc/prog.conf: unexpected end of JSON input"},
      {"array",
       R"(["api-token"])",
       {},
       "configuration file /etc/prog.conf: json: cannot unmarshal array into a configuration object"},
      {"deep nesting", std::string(10'000'000, '['), {}, "configuration file /etc/prog.conf: exceeded max depth"},
      {"missing explicit file",
       "",
       {"--config-file=/nowhere.conf"},
       "configuration file /nowhere.conf: open /nowhere.conf: No such file or directory"},
      {"missing explicit file, asking for help",
       "",
       {"--config-file=/nowhere.conf", "--help"},
       "configuration file /nowhere.conf: open /nowhere.conf: No such file or directory"},
      {"object value", R"({"use-drivers": {"a": 1}})", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files = {{"/etc/prog.conf", c.content}};
    args = c.args;
    level = 4;
    auto config = NewConfig();
    auto st = config->Parse();
    if (c.err) EXPECT_ERROR(st, c.err);
    else EXPECT_OK(st);
  }
  EXPECT_EQ(drivers.String(), "map[a:1]");
}

// Mistakes that would otherwise pass in silence: a typo in a key, a token
// in a file others can read, words where options were meant.
TEST_F(RegistryTest, WarnsAboutWhatWouldOtherwiseBeIgnored) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    std::map<std::string, FileOwnership> owners;
    std::vector<std::string> shared;
    std::string err;  // standard error, whole
  } cases[] = {
      {"a stray word",
       {"--help", "status", "--api-token=x"},
       {},
       {},
       {},
       "ignoring 2 arguments from 'status' on: options must come before any other word\n"},
      {"one stray word",
       {"--log-level=5", "extra"},
       {},
       {},
       {},
       "ignoring 1 argument from 'extra' on: options must come before any other word\n"},
      {"words after --, as meant", {"--log-level=5", "--", "extra", "--version"}, {}, {}, {}, ""},
      {"a typo in a key",
       {},
       {{"/etc/prog.conf", R"({"log-levl": "6"})"}},
       {},
       {},
       "configuration file /etc/prog.conf: unknown option \"log-levl\" ignored\n"},
      {"another program's key in a shared file",
       {},
       {{"/etc/global.conf", R"({"query-capture": "x"})"}},
       {},
       {"/etc/global.conf"},
       ""},
      {"a token others may read",
       {},
       {{"/etc/prog.conf", R"({"api-token": "t"})"}},
       {{"/etc/prog.conf", {1000, 0644, 1000}}},
       {},
       "configuration file /etc/prog.conf holds api-token but others may read or change it (mode 0644): make it "
       "0600\n"},
      {"a token in another user's file",
       {},
       {{"/etc/prog.conf", R"({"api-token": "t"})"}},
       {{"/etc/prog.conf", {1001, 0600, 1000}}},
       {},
       "configuration file /etc/prog.conf holds api-token but is owned by uid 1001, another account: it should be "
       "this account's\n"},
      {"a token in root's private file",
       {},
       {{"/etc/prog.conf", R"({"api-token": "t"})"}},
       {{"/etc/prog.conf", {0, 0600, 1000}}},
       {},
       ""},
      {"no token in a readable file",
       {},
       {{"/etc/prog.conf", R"({"api-token": "", "log-level": "5"})"}},
       {{"/etc/prog.conf", {1000, 0644, 1000}}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    args = c.args;
    files = c.files;
    process.owners = c.owners;
    process.err.clear();
    auto config = NewConfig();
    config->SharedConfigFiles = c.shared;
    (void)ParseExpectingExit(*config);
    EXPECT_EQ(process.err, c.err);
    EXPECT_EQ(process.err.find("S3cret"), std::string::npos);
  }
}

// The reader's messages quote the text near the error, which in a
// configuration file is often the token itself.
TEST_F(RegistryTest, ConfigurationFileErrorsNeverQuoteTheFile) {
  const std::string secret = "S3cretTok3n0123456789abcdef01234";
  struct Case {
    const char* name;
    std::string content;
    const char* err;
  } cases[] = {
      {"junk after the token", R"({"api-token": ")" + secret + R"("x})",
       "parse error at line 1, column 49: syntax error while parsing object - invalid literal; expected '}'"},
      {"token glued to a literal", "{\n  \"api-token\": " + secret + "\n}",
       "parse error at line 2, column 16: syntax error while parsing value - invalid literal"},
      {"control character in the token", "{\"api-token\": \"" + secret + "\t\"}",
       "parse error at line 1, column 48: syntax error while parsing value - invalid string: control character "
       "U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {"missing comma", R"({"api-token": ")" + secret + R"(" "log-level": 6})",
       "parse error at line 1, column 60: syntax error while parsing object - unexpected string literal; expected '}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files = {{"/etc/prog.conf", c.content}};
    auto st = NewConfig()->Parse();
    EXPECT_ERROR(st, std::string("configuration file /etc/prog.conf: ") + c.err);
    EXPECT_EQ(st.error().Message().find("S3cret"), std::string::npos);
  }
}

TEST_F(RegistryTest, AFailedParseLeavesNoValueBehind) {
  args = {"--log-level=6", "--use-drivers=mysql"};
  env = {"TQ_API_TOKEN=secret"};
  files["/etc/prog.conf"] = R"({"foreground": true})";
  files["/etc/global.conf"] = R"({"lock-poll-interval": "bad"})";
  auto config = NewConfig();
  EXPECT_ERROR(config->Parse(), "configuration file /etc/global.conf: key \"lock-poll-interval\": parse error");
  EXPECT_EQ(level, 4);
  EXPECT_EQ(token, "");
  EXPECT_FALSE(foreground);
  EXPECT_TRUE(drivers.Values().empty());
  for (const auto& [name, current] : config->CurrentConfig()) EXPECT_EQ(current.Source, "") << name;
}

TEST_F(RegistryTest, VersionWinsOverBadEnvironmentButNotBadFiles) {
  args = {"--version"};
  env = {"TQ_LOG_LEVEL=bogus"};
  auto config = NewConfig();
  EXPECT_EQ(ParseExpectingExit(*config), 0);
  EXPECT_EQ(out, "prog version 1.0.0\n");

  out.clear();
  args = {"--build-version"};
  EXPECT_EQ(ParseExpectingExit(*NewConfig()), 0);
  EXPECT_EQ(out, "# Built today\n");

  out.clear();
  args = {"--version"};
  files["/etc/prog.conf"] = "{";
  auto broken = NewConfig();
  EXPECT_ERROR(broken->Parse(), "configuration file /etc/prog.conf: unexpected end of JSON input");
  EXPECT_EQ(out, "");
}

TEST_F(RegistryTest, ParameterStoreNeedsAClient) {
  args = {"--parameter-store-prefix=/prod/prog"};
  auto config = NewConfig();
  EXPECT_ERROR(config->Parse(),
               "parameter-store-prefix is set, but the parameter store is not available in this build");
}

TEST_F(RegistryTest, UsageTextLayout) {
  args = {"--api-token=abc", "--log-level=6"};
  auto config = NewConfig();
  config->Add(secretHidden, "a-really-long-option-name", "Long one");
  ASSERT_OK(config->Parse());
  const std::string want =
      "prog is a test program\n"
      "\n"
      "  -a-really-long-option-name=\"x\"\n"
      "                               Long one\n"
      "  -api-token=\"\"                The token\n"
      "  -checkin-interval=\"1m0s\"     Interval between checkins\n"
      "  -config-file=\"/etc/prog.conf,/etc/global.conf\"\n"
      "                               Read configuration from this array of files\n"
      "  -foreground=\"false\"          Don't daemonize\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -lock-poll-interval=\"1000\"   Milliseconds between polls\n"
      "  -log-level=\"4\"               Logging level\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -use-drivers=\"\"              Drivers\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -a-really-long-option-name   \"x\"\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -checkin-interval            \"1m0s\"\n"
      "  -config-file                 \"/etc/prog.conf,/etc/global.conf\"\n"
      "  -foreground                  \"false\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -lock-poll-interval          \"1000\"\n"
      "  -log-level                   \"6\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -use-drivers                 \"\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(config->UsageText(false), want);
  std::string secret = config->UsageText(true);
  for (const char* hidden : {"-self-test=", "-h=", "-build-version="})
    EXPECT_NE(secret.find(hidden), std::string::npos) << hidden;
}

// A proxy given as http://user:password@host:port: the password is a secret
// wherever the registry shows a value, whatever the option.
TEST_F(RegistryTest, URIPasswordsAreShownMasked) {
  std::string proxy = "http://joe:DefaultPass@proxy.example:3128";
  args = {"--proxy-uri=http://joe:S3cretPass@proxy.example:3128"};
  auto config = NewConfig();
  config->Add(proxy, "proxy-uri", "The proxy");
  ASSERT_OK(config->Parse());
  EXPECT_EQ(proxy, "http://joe:S3cretPass@proxy.example:3128") << "the value itself is untouched";
  struct Place {
    const char* name;
    std::string shown;
  } places[] = {
      {"usage", config->UsageText(false)},
      {"usage with hidden options", config->UsageText(true)},
      {"JSON usage", config->MarshalJSON()},
      {"current config", config->CurrentConfig()["proxy-uri"].Value},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.shown.find("S3cretPass"), std::string::npos) << p.shown;
    EXPECT_EQ(p.shown.find("DefaultPass"), std::string::npos) << p.shown;
    EXPECT_NE(p.shown.find("joe:xxxxx@proxy.example:3128"), std::string::npos) << p.shown;
  }
  EXPECT_EQ(config->CurrentConfig()["proxy-uri"],
            (CurrentOption{"http://joe:xxxxx@proxy.example:3128", "cmdline", false}));

  args = {"--log-level=http://joe:S3cretPass@proxy.example:3128"};
  EXPECT_ERROR(NewConfig()->Parse(),
               "invalid value \"http://joe:xxxxx@proxy.example:3128\" for flag -log-level: parse error");
}

TEST_F(RegistryTest, HelpPrintsAndExits) {
  args = {"-h"};
  auto config = NewConfig();
  EXPECT_EQ(ParseExpectingExit(*config), 0);
  EXPECT_EQ(out, config->UsageText(false));

  out.clear();
  args = {"--help-json"};
  auto json = NewConfig();
  EXPECT_EQ(ParseExpectingExit(*json), 0);
  EXPECT_EQ(out, json->UsageJSONText(false, false) + "\n");
}

TEST_F(RegistryTest, JSONUsageOrderScopeAndNoHTMLEscaping) {
  auto config = NewConfig();
  config->Synopsis = "";
  std::string usageWithAngles = "Level <0-7> & more";
  std::int64_t extra = 0;
  config->Add(extra, "zz", usageWithAngles);
  std::string compact = config->UsageJSONText(false, false);
  EXPECT_EQ(compact.rfind(R"({"name":"prog","version":"1.0.0","buildVersion":"# Built today","options":[)", 0), 0u)
      << compact;
  EXPECT_NE(compact.find(R"({"name":"zz","description":"Level <0-7> & more","default":"0"})"), std::string::npos);
  EXPECT_EQ(compact.find("self-test"), std::string::npos);
  EXPECT_EQ(compact.find("scope"), std::string::npos);

  std::string full = config->MarshalJSON();
  EXPECT_NE(full.find(R"({"name":"self-test","description":"Quietly exits","default":"x","scope":"hidden"})"),
            std::string::npos);
  EXPECT_NE(full.find(R"("name":"zz","description":"Level <0-7> & more","default":"0","scope":"public")"),
            std::string::npos);
  EXPECT_NE(config->UsageJSONText(false, true).find("{\n  \"name\": \"prog\",\n  \"version\""), std::string::npos);
}

TEST_F(RegistryTest, NormalizeAndPrefixCheck) {
  auto config = NewConfig();
  auto got = config->Normalize({"TQ_LOG_LEVEL=6", "TQ_API_TOKEN=a=b", "tq_api_token=x", "TQX_Y=1", "TQ_NOVALUE"});
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"log-level", "6"}, {"api-token", "a=b"}}));
  config->EnvPrefix = "T=Q";
  EXPECT_ERROR(config->Parse(), "invalid character in environment prefix: '='");
}

TEST_F(RegistryTest, RedefiningAnOptionIsAProgrammingError) {
  auto config = NewConfig();
  EXPECT_THROW(config->Add(level, "log-level", "again"), std::logic_error);
}

}  // namespace
}  // namespace tq::config

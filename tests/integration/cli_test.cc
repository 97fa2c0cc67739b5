// The real binary's one-shot modes and start-up refusals.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/subprocess.h"

namespace tq {
namespace {

// Runs the binary with the given arguments behind a fixed one: for {"--help"} the argv is the
// binary, --config-file= and --help. With env empty the child gets only a PATH, so variables set
// for the test runner do not reach it.
testing::ProcessResult warden(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), TQ_WARDEN_BINARY);
  // No configuration files of the machine running the tests.
  args.insert(args.begin() + 1, "--config-file=");
  return testing::RunProcess({args, env, "", std::chrono::seconds(10)});
}

TEST(Cli, OneShotModesAndRefusals) {
  // outStart has to match only the beginning of the output, and "" matches any output; err must
  // equal the whole error output. The empty argument list and --silent both end with 3, but
  // --silent leaves out the message.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* outStart;
    const char* err;
  } cases[] = {
      {{"--version"}, 0, "tq-warden version ", ""},
      {{"--build-version"}, 0, "# Built ", ""},
      {{"--help"}, 0, "tq-warden is ", ""},
      {{"-h"}, 0, "tq-warden is ", ""},
      {{"--help-secret"}, 0, "tq-warden is ", ""},
      {{"--license"}, 0, "tq-warden is part of", ""},
      {{"--all-known-agents"},
       0,
       "tq-aggregator\ntq-docdb-control\ntq-docdb-metrics\ntq-docdb-query\ntq-es-metrics\n",
       ""},
      {{"--all-known-drivers"}, 0, "awsrds\nes\nmanual\nmongo\nmysql\npgsql\nredis\nvitess\n", ""},
      {{"--log-level=x"}, 2, "", "invalid value \"x\" for flag -log-level: parse error\n"},
      {{"--nosuch"}, 2, "", "flag provided but not defined: -nosuch\n"},
      {{}, 3, "", "api-token flag required\n"},
      {{"--silent"}, 3, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = warden(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, HelpJSONIsOneCompactObject) {
  auto r = warden({"--help-json"});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.out.back(), '\n');
  // The first newline is also the last character, so the object takes up a single line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["name"], "tq-warden");
  for (const auto& option : doc["options"]) {
    EXPECT_FALSE(option.contains("scope"));
    EXPECT_NE(option["name"], "self-test");
  }
}

TEST(Cli, EnvironmentAndVersionPrecedence) {
  // A bad environment value does not stop --version; a bad command line does.
  EXPECT_EQ(warden({"--version"}, {"TQ_LOG_LEVEL=bogus"}).status, 0);
  // The bad option stands before --version and gives the same status 2 as --log-level=x in the
  // table above.
  EXPECT_EQ(warden({"--log-level=bogus", "--version"}).status, 2);
}

}  // namespace
}  // namespace tq

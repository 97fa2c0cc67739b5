// The sample agent as the supervisor's tests rely on it: its options, its
// start-up line and its answers to SIGTERM and SIGABRT.

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The agent under an agent's name, as the supervisor starts it.
std::string agentNamed(const testing::TempDir& dir, const std::string& name) {
  // The link's name is what counts: the agent takes the base name of its argument 0 and puts it in
  // front of its messages, so a link tq-os-metrics makes it write "tq-os-metrics: ...".
  std::string path = dir.File(name);
  if (::access(path.c_str(), F_OK) != 0) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns a string.
    EXPECT_EQ(::symlink(TQ_SAMPLE_AGENT, path.c_str()), 0);
  }
  return path;
}

// The agent must end by itself in each case, through a bad option, --exit-at-once or
// --crash-after. With a host id and none of these it would wait for a signal until the run times
// out.
TEST(SampleAgent, OptionsAndStartupLine) {
  testing::TempDir dir("sample-agent");
  const std::string agent = agentNamed(dir, "tq-mysql-metrics");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> errHas;
  };
  // Status 2 stands both for bad options and for the asked crash, so the expected text tells them
  // apart. The host id 18446744073709551615 is 2^64 - 1, the largest that fits, and 300 is refused
  // because an exit status ends at 255. fd3=closed and the unset variables hold as long as the
  // agent inherits neither descriptor 3 nor those variables from the test.
  const Case cases[] = {
      {{}, {}, 2, {"tq-mysql-metrics: --host-id=N is required"}},
      {{"--host-id=abc"}, {}, 2, {R"(bad --host-id "abc")"}},
      {{"--host-id=0x10"}, {}, 2, {R"(bad --host-id "0x10")"}},
      {{"--host-id=5", "--bogus"}, {}, 2, {R"(unknown option "--bogus")"}},
      {{"--host-id=5", "--exit-at-once=300"}, {}, 2, {R"(bad exit status "300")"}},
      {{"--host-id=5", "--exit-at-once"},
       {"TQ_LOCK_DIR=/l", "__TQ_SUPERVISOR=streams:1"},
       0,
       {"tq-mysql-metrics: started pid=",
        " host-id=5 config-file=none fd3=closed TQ_LOCK_DIR=set TQ_LOG_DIR=unset __TQ_SUPERVISOR=set\n"}},
      {{"--host-id=18446744073709551615", "--config-file=/a.conf,/b.conf", "--exit-at-once=3"},
       {"TQ_LOG_DIR=/g"},
       3,
       {"host-id=18446744073709551615 config-file=/a.conf,/b.conf", "TQ_LOCK_DIR=unset TQ_LOG_DIR=set"}},
      {{"--host-id=5", "--crash-after=50ms"},
       {},
       2,
       {"panic: tq-mysql-metrics crashing after 50ms as asked", "stack trace of tq-sample-agent pid "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> argv{agent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = testing::RunProcess({argv, c.env});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, c.status) << result.err;
    for (const auto& want : c.errHas) EXPECT_THAT(result.err, HasSubstr(want));
    // What the agent says goes to descriptor 2, so its standard output stays empty even when it
    // crashes.
    EXPECT_EQ(result.out, "");
  }
}

// A copy of the executable with options appended behaves as if they were
// given after its arguments; a marker elsewhere in the file is not a last line.
TEST(SampleAgent, OptionsBuiltIntoACopyOfTheExecutable) {
  testing::TempDir dir("sample-agent");
  // A real copy, since the agent looks for the options in /proc/self/exe, which leads through a
  // link to the shared executable. The tail has to start with a line break, which is part of the
  // marker, and to fit in the last 512 bytes, which are all the agent reads.
  auto copyWith = [&](const std::string& name, const std::string& tail) {
    std::string path = dir.File(name);
    std::string bytes = testing::ReadFile(TQ_SAMPLE_AGENT) + tail;
    testing::WriteFile(path, bytes);
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
  };
  // The host id comes from the command line and the status from the file: the agent joins both
  // lists before it checks that a host id was given.
  auto exits =
      testing::RunProcess({{copyWith("tq-os-metrics", "\n#tq-sample-agent: --exit-at-once=7\n"), "--host-id=4"}});
  EXPECT_EQ(exits.status, 7) << exits.err;
  EXPECT_THAT(exits.err, HasSubstr("tq-os-metrics: started pid="));
  auto bad = testing::RunProcess({{copyWith("tq-aggregator", "\n#tq-sample-agent: --nonsense\n"), "--host-id=4"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr(R"(unknown option "--nonsense")"));
  auto crashes =
      testing::RunProcess({{copyWith("tq-redis-metrics", "\n#tq-sample-agent: --crash-after=20ms\n"), "--host-id=4"}});
  EXPECT_EQ(crashes.status, 2);
  EXPECT_THAT(crashes.err, HasSubstr("crashing after 20ms as asked"));
}

TEST(SampleAgent, EndsWithStatusZeroOnSigterm) {
  testing::TempDir dir("sample-agent");
  testing::BackgroundProcess agent({{agentNamed(dir, "tq-os-metrics"), "--host-id=9"}}, dir.Path());
  // The agent blocks SIGTERM before it writes the start-up line, so a signal sent after that line
  // stays pending until the agent takes it. Sent earlier, it could end the process by its default
  // action, with 143 (128 + 15) instead of 0.
  ASSERT_TRUE(testing::Eventually([&] { return agent.Stderr().find("started") != std::string::npos; }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.Stderr(), HasSubstr(fmt::format("tq-os-metrics: pid {} got SIGTERM, exiting", agent.Pid())));
}

TEST(SampleAgent, IgnoresSigtermWhenAskedAndWritesAStackTraceOnSigabrt) {
  testing::TempDir dir("sample-agent");
  testing::BackgroundProcess agent({{agentNamed(dir, "tq-os-metrics"), "--host-id=9", "--ignore-term"}}, dir.Path());
  // The start-up line also shows that SIGTERM is already ignored and the SIGABRT handler
  // installed; both happen before it is written.
  ASSERT_TRUE(testing::Eventually([&] { return agent.Stderr().find("started") != std::string::npos; }));
  agent.Signal(SIGTERM);
  // -1 means the wait ran out with the process still there, so it can be signalled and waited for
  // again below.
  EXPECT_EQ(agent.Wait(std::chrono::milliseconds(150)), -1) << "still running after SIGTERM";
  agent.Signal(SIGABRT);
  // The handler writes its trace, restores the default action and raises SIGABRT again, so the
  // agent still dies by the signal: 128 + 6 = 134.
  EXPECT_EQ(agent.Wait(), 128 + SIGABRT);
  const std::string err = agent.Stderr();
  EXPECT_THAT(err,
              HasSubstr(fmt::format("tq-os-metrics: SIGABRT: stack trace of tq-sample-agent pid {}:\n", agent.Pid())));
  EXPECT_THAT(err, HasSubstr("[0x")) << "at least one frame";
  EXPECT_THAT(err, Not(HasSubstr("got SIGTERM")));
}

}  // namespace
}  // namespace tq

/*
 * Runs the command handlers against fake agents, processes and a fake supervisor, and checks both
 * the error text and what was touched. Most tests go through the command table, as the service
 * does, with a context built afresh for each run. Process tests register fake processes by pid and
 * then read back which signals and waits those received. The log tests use real files in a
 * temporary directory, because the checks on owners, modes and links need a real file system.
 */
#include "warden/command/handlers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "lib/core/text.h"
#include "lib/log/capture.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "warden/command/testing/fakes.h"
#include "warden/supervisor/instance.h"

namespace tq::warden::command {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgents;
using testing::FakeConfig;
using testing::FakeProcess;
using testing::FakeSupervisor;
using testing::kOsHost;
using Args = std::vector<std::string>;

class Handlers : public ::testing::Test {
 protected:
  // Built anew for each run, so a test can replace ps or sys between runs and the next handler
  // sees the change. The file table is the real one.
  Context ctx() { return Context{cfg, agents, Tables{provider::file::Table::Default(), ps, sys}}; }
  // Looks the handler up by its command name, so the table's names are tested along with the
  // handlers. An unknown name throws from at().
  core::Status run(const std::string& command, std::uint64_t host, const std::string& agent, const Args& args) {
    return CommandTable().at(command)(ctx(), host, agent, args, sup);
  }
  // Puts a fake process under its pid, replacing an earlier one with the same pid, and rebuilds ps
  // from the whole map so that the others stay findable. The returned pointer lets the test set
  // failures and read the signals afterwards.
  std::shared_ptr<FakeProcess> process(int pid, const std::string& path, Args args) {
    auto p = std::make_shared<FakeProcess>(pid, path, std::move(args));
    procs[pid] = p;
    ps = testing::PsWith(procs);
    return p;
  }

  FakeConfig cfg;
  FakeAgents agents;
  FakeSupervisor sup;
  std::map<int, std::shared_ptr<FakeProcess>> procs;
  provider::ps::Table ps = testing::PsWith({});
  provider::sys::Table sys = provider::sys::Table::Default();
};

TEST_F(Handlers, EveryMalformedArgumentIsRefusedBeforeAnythingIsTouched) {
  // Instances and processes that a check passed by mistake would reach.
  for (const char* agent : {"tq-os-metrics", "tq-mysql-metrics"}) sup.Add(agent, 7, 42);
  auto proc = process(42, "/opt/tq-os-metrics", {"tq-os-metrics", "--host-id=7"});
  struct Case {
    std::string command;
    std::uint64_t host;
    std::string agent;
    Args args;
    std::string error;
  };
  // The large numbers lie one step outside their range: 18446744073709551616 is 2^64, 2147483648
  // is 2^31 and -2147483649 is one below the smallest 32-bit value. They must be refused, not
  // wrapped; 2^64 wrapped to 64 bits would be a valid 0. The killproc rows leave host and agent
  // empty because that command names its target in the arguments.
  const std::vector<Case> cases = {
      {"fetchlog", 7, "tq-os-metrics", {}, "invalid number of arguments (0) for fetchlog"},
      {"fetchlog", 7, "tq-os-metrics", {"1", "2", "3"}, "invalid number of arguments (3) for fetchlog"},
      {"fetchlog", 7, "tq-os-metrics", {"ten"}, "invalid number of bytes for fetchlog: ten"},
      {"fetchlog", 7, "tq-os-metrics", {"-1"}, "invalid number of bytes for fetchlog: -1"},
      {"fetchlog", 7, "tq-os-metrics", {"+1"}, "invalid number of bytes for fetchlog: +1"},
      {"fetchlog", 7, "tq-os-metrics", {"0x10"}, "invalid number of bytes for fetchlog: 0x10"},
      {"fetchlog", 7, "tq-os-metrics", {"1_0"}, "invalid number of bytes for fetchlog: 1_0"},
      {"fetchlog",
       7,
       "tq-os-metrics",
       {"18446744073709551616"},
       "invalid number of bytes for fetchlog: 18446744073709551616"},
      {"fetchlog", 7, "tq-os-metrics", {"10", "id"}, "invalid id for fetchlog: id"},
      {"fetchlog", 7, "tq-os-metrics", {"10", "-3"}, "invalid id for fetchlog: -3"},
      {"fetchlog", 7, "../../etc/x", {"10"}, "invalid agent for fetchlog: \"../../etc/x\""},
      {"killproc", 0, "", {}, "invalid number of arguments for killproc"},
      {"killproc", 0, "", {"tq-os-metrics", "7"}, "invalid number of arguments for killproc"},
      {"killproc", 0, "", {"tq-os-metrics", "7", "42", "x"}, "invalid number of arguments for killproc"},
      {"killproc", 0, "", {"tq-os-metrics", "x", "42"}, "invalid host for killproc: x"},
      {"killproc", 0, "", {"tq-os-metrics", "-7", "42"}, "invalid host for killproc: -7"},
      {"killproc", 0, "", {"tq-os-metrics", "7", "forty"}, "invalid pid for killproc: forty"},
      {"killproc", 0, "", {"tq-os-metrics", "7", "2147483648"}, "invalid pid for killproc: 2147483648"},
      {"killproc", 0, "", {"tq-os-metrics", "7", "-2147483649"}, "invalid pid for killproc: -2147483649"},
      // Zero and negative pids would signal groups of processes.
      {"killproc", 0, "", {"tq-os-metrics", "0", "0"}, "invalid pid for killproc: 0"},
      {"killproc", 0, "", {"tq-os-metrics", "0", "-1"}, "invalid pid for killproc: -1"},
      {"sampling", 7, "tq-mysql-metrics", {}, "sampling [tq-mysql-metrics 7] []: invalid arg count"},
      {"sampling",
       7,
       "tq-mysql-metrics",
       {"enable", "reset"},
       "sampling [tq-mysql-metrics 7] [enable reset]: invalid arg count"},
      {"sampling", 7, "tq-mysql-metrics", {"start"}, "sampling [tq-mysql-metrics 7] [start]: invalid action"},
      {"sampling", 7, "tq-os-metrics", {"enable"}, "sampling [tq-os-metrics 7] [enable]: invalid agent"},
      {"sampling", kOsHost, "tq-warden", {"reset"}, "sampling [tq-warden 1000] [reset]: invalid agent"},
      {"sampling", 7, "tq-mysql-query", {"enable"}, "sampling [tq-mysql-query 7] [enable]: invalid agent"},
      {"sampling", 0, "tq-mysql-metrics", {"enable"}, "sampling [tq-mysql-metrics 0] [enable]: invalid host zero"},
      {"shutdown", kOsHost, "tq-warden", {"true", "false"}, "invalid number of arguments for shutdown"},
      {"shutdown", 7, "tq-os-metrics", {}, "shutdown valid only for the supervisor"},
      {"shutdown", 7, "tq-warden", {}, "shutdown valid only for the supervisor"},
      {"shutdown", kOsHost, "tq-warden", {"yes"}, "wrong argument for shutdown: yes"},
      {"shutdown", kOsHost, "tq-warden", {"tRuE"}, "wrong argument for shutdown: tRuE"},
      {"stacktrace", 7, "tq-os-metrics", {"now"}, "stacktrace [tq-os-metrics 7]: invalid args [now]"},
      {"stacktrace", 7, "tq-os-metrics", {"a", "b"}, "stacktrace [tq-os-metrics 7]: invalid args [a b]"},
      {"stacktrace", kOsHost, "tq-warden", {}, "stacktrace [tq-warden 1000]: invalid agent"},
      {"stacktrace", 7, "mysqld", {}, "stacktrace [mysqld 7]: invalid agent"},
      {"stacktrace", 0, "tq-os-metrics", {}, "stacktrace [tq-os-metrics 0]: invalid host zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + core::Join(c.args, " ") + " for " + c.agent);
    EXPECT_ERROR(run(c.command, c.host, c.agent, c.args), c.error);
  }
  // An error text alone would not show that a handler stopped in time. Both agents' instances
  // point at pid 42, so a signal sent too early would show up here, and a fetchlog that went past
  // its arguments would have asked for the configuration.
  EXPECT_TRUE(proc->Signals().empty());
  EXPECT_TRUE(sup.Stops().empty());
  EXPECT_TRUE(agents.Logs().empty());
  EXPECT_EQ(agents.ConfigRequests(), 0);
}

TEST_F(Handlers, SamplingAndStacktraceCheckTheAgentsInstanceAndProcess) {
  const std::string agent = "tq-mysql-metrics";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;  // after the prefix
  };
  // The rows follow the order of the checks, each getting one step further than those before:
  // instance, pid, process, program name, host. In "no host argument" the first argument is
  // "--host-id=7", yet the name check passes, so the name comes from the path. The arguments there
  // fail as host ids for different reasons: position zero, no digits, a longer option name, no
  // dashes. In "other host", "8abc" counts as 8 and wins over the later 7.
  const std::vector<Case> cases = {
      {"no instance", [] {}, "cannot find instance: unknown instance"},
      {"nil instance", [&] { sup.Add(agent, 7, 0, false); }, "nil instance"},
      {"unmanaged", [&] { sup.Add(agent, 7, core::Fail(supervisor::ErrUnmanaged)); },
       "cannot determine pid: unmanaged"},
      {"pid zero", [&] { sup.Add(agent, 7, 0); }, "pid is zero"},
      {"negative pid", [&] { sup.Add(agent, 7, -1); }, "unable to find pid"},
      {"process gone", [&] { sup.Add(agent, 7, 43); }, "unable to find pid"},
      {"other program",
       [&] {
         sup.Add(agent, 7, 42);
         process(42, "/usr/bin/other", {"other", "--host-id=7"});
       },
       "wrong process name \"other\""},
      {"no host argument",
       [&] {
         sup.Add(agent, 7, 42);
         process(42, "/opt/tq-mysql-metrics", {"--host-id=7", "--host-id=", "--host-idx=7", "host-id=7"});
       },
       "host not found"},
      {"other host",
       [&] {
         sup.Add(agent, 7, 42);
         process(42, "/opt/tq-mysql-metrics", {"tq-mysql-metrics", "--config-file=a", "--host-id=8abc", "--host-id=7"});
       },
       "bad host 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Instances and processes would otherwise carry over: a leftover pid 42 could let a case fail
    // at a different check from the one it is meant for. ps was built from the old map, so it is
    // reset too.
    sup.instances.clear();
    procs.clear();
    ps = testing::PsWith({});
    c.setup();
    // Both commands share these checks and differ in the prefix, where sampling also repeats its
    // arguments.
    EXPECT_ERROR(run("sampling", 7, agent, {"enable"}), "sampling [tq-mysql-metrics 7] [enable]: " + c.error);
    EXPECT_ERROR(run("stacktrace", 7, agent, {}), "stacktrace [tq-mysql-metrics 7]: " + c.error);
    for (const auto& [pid, proc] : procs) EXPECT_TRUE(proc->Signals().empty());
  }

  // Every check passed: still refused, and the agent is left alone.
  sup.Add(agent, 7, 42);
  // The first host id is 2^64, which does not fit in 64 bits and is passed over; the next one, 7,
  // matches. This gets sampling past the host check to its final refusal.
  auto proc =
      process(42, "/opt/tq-mysql-metrics", {"tq-mysql-metrics", "--host-id=18446744073709551616", "--host-id=7"});
  EXPECT_ERROR(run("sampling", 7, agent, {"reset"}), "sampling [tq-mysql-metrics 7] [reset]: required IPC unsupported");
  EXPECT_TRUE(proc->Signals().empty());
}

TEST_F(Handlers, StacktraceAbortsTheAgentAndKillsItThreeSecondsLaterOnTheClock) {
  ::tq::testing::FakeClock clock;
  sys = provider::sys::Table::WithClock(clock);
  sup.Add("tq-os-metrics", 7, 42);
  auto proc = process(42, "/opt/tq-os-metrics", {"tq-os-metrics", "--host-id=7"});
  // A SIGKILL that finds no process is not a failure: the handler must still succeed, and still
  // wait for the process once to reap it.
  proc->killErrno[SIGKILL] = ESRCH;  // it ended by itself meanwhile

  // Starts as a failure, so that a handler that never ran cannot pass. It is written by the other
  // thread and read after the join.
  core::Status done = core::Fail("not run");
  std::thread handler([&] { done = run("stacktrace", 7, "tq-os-metrics", {}); });
  // The handler sleeps on the fake clock, so it runs in its own thread while this one moves the
  // time. A pending timer means that the SIGABRT has been sent and the wait has begun.
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_EQ(proc->Signals(), std::vector<int>{SIGABRT});
  // At 2999 ms the agent may still be writing its traces, so no SIGKILL yet; the next advance
  // completes the 3000 ms.
  clock.Advance(kStackTraceWait - 1ms);
  EXPECT_EQ(proc->Signals(), std::vector<int>{SIGABRT});
  clock.Advance(1ms);
  handler.join();
  EXPECT_OK(done);
  EXPECT_EQ(proc->Signals(), (std::vector<int>{SIGABRT, SIGKILL}));
  EXPECT_EQ(proc->Waits(), 1);
}

TEST_F(Handlers, StacktraceKillsAtOnceWhenAbortFails) {
  ::tq::testing::FakeClock clock;
  sys = provider::sys::Table::WithClock(clock);
  sup.Add("tq-os-metrics", 7, 42);
  auto proc = process(42, "/opt/tq-os-metrics", {"tq-os-metrics", "--host-id=7"});
  proc->killErrno[SIGABRT] = EPERM;
  // Called directly, without a thread: if the handler waited here, nothing would advance the clock
  // and the test would hang. With no SIGABRT delivered there are no traces to wait for, so SIGKILL
  // follows at once, but the error still reports the failed abort.
  EXPECT_ERROR(run("stacktrace", 7, "tq-os-metrics", {}),
               "stacktrace [tq-os-metrics 7]: SIGABRT failed: kill: Operation not permitted");
  EXPECT_EQ(proc->Signals(), (std::vector<int>{SIGABRT, SIGKILL}));
  EXPECT_EQ(proc->Waits(), 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(Handlers, KillprocChecksNameAndHostThenKillsAndReaps) {
  struct Case {
    std::string name;
    Args args;
    Args procArgs;
    std::map<int, int> killErrno;
    int waitErrno;
    std::string error;  // empty: success
    // killed means that SIGKILL was attempted, whether or not it worked; the fake records failed
    // signals too.
    bool killed, waited;
    std::string warning;  // a WARN line that must be logged
  };
  const Args withHost = {"tq-os-metrics", "--host-id=7"};
  // A wrong target is an error, while trouble with the right one is at most a warning. A missing
  // pid and a refused kill both end in success with a WARN line. ESRCH from the kill and ECHILD
  // from the wait pass without one, since they mean that the process has gone or is not ours to
  // reap. A refused kill must skip the wait, which could otherwise last as long as the process
  // lives. Host 0 turns the host check off, and "+42" is a valid pid because a sign is allowed.
  const std::vector<Case> cases = {
      {"gone", {"tq-os-metrics", "7", "55"}, withHost, {}, 0, "", false, false, "unable to find pid 55"},
      {"other program",
       {"tq-aggregator", "0", "42"},
       withHost,
       {},
       0,
       "wrong process name in killproc: pid 42 is tq-os-metrics, not tq-aggregator",
       false,
       false,
       ""},
      {"no host argument",
       {"tq-os-metrics", "7", "42"},
       {"tq-os-metrics"},
       {},
       0,
       "no host id found for pid 42",
       false,
       false,
       ""},
      {"other host",
       {"tq-os-metrics", "8", "42"},
       withHost,
       {},
       0,
       "bad host 8 for pid 42; running with 7",
       false,
       false,
       ""},
      {"host 0 takes any", {"tq-os-metrics", "0", "42"}, {"tq-os-metrics"}, {}, 0, "", true, true, ""},
      {"matching host", {"tq-os-metrics", "7", "+42"}, withHost, {}, 0, "", true, true, ""},
      {"already gone, not a child",
       {"tq-os-metrics", "7", "42"},
       withHost,
       {{SIGKILL, ESRCH}},
       ECHILD,
       "",
       true,
       true,
       ""},
      {"kill refused",
       {"tq-os-metrics", "7", "42"},
       withHost,
       {{SIGKILL, EPERM}},
       0,
       "",
       true,
       false,
       "failed to terminate process 42: kill: Operation not permitted"},
      {"wait fails",
       {"tq-os-metrics", "7", "42"},
       withHost,
       {},
       EINVAL,
       "",
       true,
       true,
       "wait failed for process 42: wait: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake takes over pid 42 for each case, so signals and waits are counted from zero.
    auto proc = process(42, "/opt/tq-os-metrics", c.procArgs);
    proc->killErrno = c.killErrno;
    proc->waitErrno = c.waitErrno;
    log::ScopedCapture capture;
    // Host 99 and tq-aggregator are whom the command was queued for, and differ from the target on
    // purpose: the arguments alone must pick the process.
    auto done = run("killproc", 99, "tq-aggregator", c.args);
    if (c.error.empty()) {
      EXPECT_OK(done);
    } else {
      EXPECT_ERROR(done, c.error);
    }
    EXPECT_EQ(proc->Signals(), c.killed ? std::vector<int>{SIGKILL} : std::vector<int>{});
    EXPECT_EQ(proc->Waits(), c.waited ? 1 : 0);
    const std::string logged = capture.Text();
    if (!c.warning.empty()) {
      EXPECT_NE(logged.find(testing::LogLine("WARN", c.warning)), std::string::npos) << logged;
    }
    // Works both ways: a case with no expected warning must not log one either.
    EXPECT_EQ(logged.find("[WARN]") != std::string::npos, !c.warning.empty()) << logged;
  }
}

TEST_F(Handlers, ShutdownStopsTheSupervisorWithOrWithoutItsAgents) {
  // No argument means the same as true: the agents are stopped too. These spellings are the whole
  // accepted set tried here; mixed case such as "tRuE" is refused in the malformed argument test.
  const std::vector<std::pair<Args, bool>> cases = {
      {{}, true},         {{"1"}, true},      {{"t"}, true},      {{"T"}, true},  {{"TRUE"}, true},
      {{"true"}, true},   {{"True"}, true},   {{"0"}, false},     {{"f"}, false}, {{"F"}, false},
      {{"FALSE"}, false}, {{"false"}, false}, {{"False"}, false},
  };
  for (const auto& [args, stopAgents] : cases) {
    SCOPED_TRACE(core::Join(args, " "));
    EXPECT_OK(run("shutdown", kOsHost, "tq-warden", args));
    ASSERT_FALSE(sup.Stops().empty());
    EXPECT_EQ(sup.Stops().back().serviceStop, stopAgents);
    EXPECT_EQ(sup.Stops().back().reason, "requested from API");
  }
  EXPECT_EQ(sup.Stops().size(), cases.size());
}

TEST(HostIDArgument, FirstHostAfterArgumentZero) {
  // Argument zero is the program's name and does not count. Leading digits are enough, so "5x"
  // gives 5, but "x5" has none and the search goes on. 99999999999999999999 is above 2^64 - 1 and
  // is skipped in the same way. One dash, or no equals sign, is not a match.
  const std::vector<std::pair<Args, std::optional<std::uint64_t>>> cases = {
      {{"--host-id=5"}, std::nullopt},
      {{"a", "--host-id=5"}, 5},
      {{"a", "--host-id=5x", "--host-id=6"}, 5},
      {{"a", "--host-id=x5", "--host-id=6"}, 6},
      {{"a", "--host-id=99999999999999999999", "--host-id=6"}, 6},
      {{"a", "-host-id=5", "--host-id"}, std::nullopt},
  };
  for (const auto& [args, host] : cases) {
    SCOPED_TRACE(core::Join(args, " "));
    EXPECT_EQ(HostIDArgument(args), host);
  }
}

// fetchlog reads real files.
class FetchLogFiles : public Handlers {
 protected:
  void SetUp() override {
    // Agents that report no log directory fall back to this one, which is also where the program's
    // own log is looked for.
    cfg.logDir = dir.Path() + "/own";
    osLog = dir.Write("own/tq-os-metrics.log", "0123456789");
  }
  ::tq::testing::TempDir dir{"tq-fetchlog"};
  std::string osLog;
};

TEST_F(FetchLogFiles, SendsTheTailOfTheFileNamedAfterTheAgent) {
  struct Case {
    Args args;
    std::string text;
    std::uint64_t id;
  };
  // The file holds ten bytes. For "4" the read starts at 10 - 4 = 6 and gives "6789". For "0" it
  // starts at the end, and an empty log is still sent. For "10" and more it starts at 0, so asking
  // for 1000 gives the whole file and no error. Without a second argument the log id is 0.
  const std::vector<Case> cases = {
      {{"0"}, "", 0},
      {{"4"}, "6789", 0},
      {{"10"}, "0123456789", 0},
      {{"1000", "12"}, "0123456789", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Join(c.args, " "));
    ASSERT_OK(run("fetchlog", 7, "tq-os-metrics", c.args));
    const auto sent = agents.Logs().back();
    EXPECT_EQ(sent.text, c.text);
    EXPECT_EQ(sent.id, c.id);
    EXPECT_EQ(sent.host, 7u);
    EXPECT_EQ(sent.agent, "tq-os-metrics");
  }
}

TEST_F(FetchLogFiles, LogDirectoryFromTheAgentsCurrentConfigurationFileByAgentAndHost) {
  // The same file name in two directories with different text, so the text sent tells which
  // directory was used. This agent is not an operating-system agent, hence the host in the name.
  dir.Write("reported/tq-mysql-metrics_7.log", "reported");
  dir.Write("own/tq-mysql-metrics_7.log", "own");
  dir.Write("own/tq-warden.log", "supervisor");

  // The slash at the end is deliberate: a reported directory may have one, and it must make no
  // difference.
  agents.currentConfig = {{"log-dir", dir.Path() + "/reported/"}};
  ASSERT_OK(run("fetchlog", 7, "tq-mysql-metrics", {"100"}));
  EXPECT_EQ(agents.Logs().back().text, "reported");

  agents.currentConfig = {{"log-level", "debug"}};
  ASSERT_OK(run("fetchlog", 7, "tq-mysql-metrics", {"100"}));
  EXPECT_EQ(agents.Logs().back().text, "own");
  EXPECT_EQ(agents.ConfigRequests(), 2);

  // This program's own log: its own option, the API is not asked.
  agents.currentConfig = {{"log-dir", dir.Path() + "/reported"}};
  ASSERT_OK(run("fetchlog", kOsHost, "tq-warden", {"100"}));
  EXPECT_EQ(agents.Logs().back().text, "supervisor");
  // Still 2: the configuration set above would have led to the other directory, but for its own
  // name the program does not ask.
  EXPECT_EQ(agents.ConfigRequests(), 2);
}

TEST_F(FetchLogFiles, FailuresAreReportedAndNothingIsSent) {
  ::mkfifo(dir.File("own/tq-aggregator.log").c_str(), 0600);
  // A directory can be opened for reading just like a file, so it is the check of the file type
  // after opening that has to refuse it.
  std::filesystem::create_directories(dir.File("own/tq-os-metrics_9.log"));
  sup.osAgents.erase("tq-os-metrics");  // now named after agent and host
  EXPECT_ERROR(run("fetchlog", 9, "tq-os-metrics", {"5"}), "only regular files supported");
  // Put back so that the later calls look for tq-os-metrics.log again, without the host.
  sup.osAgents.insert("tq-os-metrics");
  // A pipe in the log file's place: refused without waiting for a writer.
  EXPECT_ERROR(run("fetchlog", 7, "tq-aggregator", {"5"}), "only regular files supported");

  auto missing = run("fetchlog", 7, "tq-missing", {"5"});
  ASSERT_FALSE(missing);
  // The text from the system may vary, so the test asks just for the path, which is what a reader
  // of the result needs. The name has the host in it because the agent is unknown to the fake.
  EXPECT_NE(missing.error().Message().find(dir.File("own/tq-missing_7.log")), std::string::npos)
      << missing.error().Message();

  agents.currentConfigError = "HTTP Status Code: 500 Internal Server Error [sending 2 bytes]";
  // Without the configuration the directory is unknown. The handler must give up here and not fall
  // back to its own directory, where a log of that name does exist.
  EXPECT_ERROR(run("fetchlog", 7, "tq-os-metrics", {"5"}),
               "can't get config for tq-os-metrics(7): HTTP Status Code: 500 Internal Server Error [sending 2 bytes]");
  EXPECT_TRUE(agents.Logs().empty());

  agents.currentConfigError.reset();
  agents.sendLogError = "connection refused";
  EXPECT_ERROR(run("fetchlog", 7, "tq-os-metrics", {"5"}), "unable to send log: connection refused");
}

// The log's directory comes from what the agent reports and the file is read
// as root: another user must not be able to have a file of root's sent.
TEST_F(FetchLogFiles, RefusesWhatAnotherUserCouldHavePlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stage another user's files";
  constexpr uid_t kOther = 65534;
  const std::string secret = dir.Write("root-only/shadow", "root's secret");
  ::chmod(secret.c_str(), 0600);
  // lchown changes a link itself; chown would follow it and give the secret file away, which would
  // spoil the first case. The new owner is also used as the group.
  auto own = [&](const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0); };
  struct Case {
    const char* name;
    std::string logDir;  // relative to the temporary directory
    std::function<void(const std::string& logDir)> stage;
    std::string error;  // "" when sent; "@" stands for the log directory
  } cases[] = {
      {"a link to a root-only file", "links",
       [&](const std::string& d) {
         std::filesystem::create_symlink(secret, d + "/tq-mysql-metrics_7.log");
         own(d + "/tq-mysql-metrics_7.log", kOther);
       },
       "refusing log file @/tq-mysql-metrics_7.log: a symbolic link"},
      {"a file another user owns", "theirs",
       [&](const std::string&) { own(dir.Write("theirs/tq-mysql-metrics_7.log", "x"), kOther); },
       "refusing log file @/tq-mysql-metrics_7.log: owned by uid 65534, neither root nor this program's account"},
      {"a directory anyone can write", "open",
       [&](const std::string& d) {
         dir.Write("open/tq-mysql-metrics_7.log", "x");
         ::chmod(d.c_str(), 0777);
       },
       "refusing log directory @: writable by group or others (mode drwxrwxrwx) and not a sticky directory owned by "
       "root"},
      {"a directory another user owns", "their-dir",
       [&](const std::string& d) {
         dir.Write("their-dir/tq-mysql-metrics_7.log", "x");
         own(d, kOther);
       },
       "refusing log directory @: owned by uid 65534, neither root nor this program's account"},
      {"a sticky directory of root's, like /tmp", "sticky",
       [&](const std::string& d) {
         dir.Write("sticky/tq-mysql-metrics_7.log", "agent's log");
         ::chmod(d.c_str(), 01777);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logDir = dir.Path() + "/" + c.logDir;
    std::filesystem::create_directories(logDir);
    c.stage(logDir);
    agents.currentConfig = {{"log-dir", logDir}};
    // The fake keeps the logs of earlier cases, so a refusal is checked against the count before
    // the run and not against zero.
    const size_t sentBefore = agents.Logs().size();
    auto got = run("fetchlog", 7, "tq-mysql-metrics", {"100"});
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(agents.Logs().back().text, "agent's log");
      continue;
    }
    std::string want = c.error;
    // The directory's path is known only at run time. Each expected error holds one "@", so a
    // single replacement is enough.
    want.replace(want.find('@'), 1, logDir);
    EXPECT_ERROR(got, want);
    EXPECT_EQ(agents.Logs().size(), sentBefore) << "nothing is sent";
  }
}

// A file whose positioning fails.
class noSeekFile final : public provider::file::File {
 public:
  explicit noSeekFile(provider::file::FilePtr f) : f_(std::move(f)) {}
  core::Status Close() override { return f_->Close(); }
  core::Status Lock(std::function<core::Status()> onChange, std::uint64_t pollMs) override {
    return f_->Lock(std::move(onChange), pollMs);
  }
  const std::string& Name() const override { return f_->Name(); }
  int OsFile() const override { return f_->OsFile(); }
  core::Result<size_t> Read(void* buf, size_t n) override { return f_->Read(buf, n); }
  core::Result<std::vector<std::string>> Readdirnames() override { return f_->Readdirnames(); }
  // The one call that does not go to the wrapped file. Stat has to stay real, because fetchlog
  // takes the owner, type and size from it before it seeks.
  core::Result<off_t> Seek(off_t, int) override { return core::Fail("seek refused"); }
  core::Result<struct stat> Stat() override { return f_->Stat(); }
  core::Status TryLock() override { return f_->TryLock(); }
  core::Status Unlock() override { return f_->Unlock(); }
  core::Result<size_t> Write(const void* buf, size_t n) override { return f_->Write(buf, n); }

 private:
  provider::file::FilePtr f_;
};

TEST_F(FetchLogFiles, AFailedSeekSendsFromTheStart) {
  Tables tables{provider::file::Table::Default(), ps, sys};
  // Copied before the member is replaced: the new function needs the original, and calling through
  // tables would make it call itself. Open is left alone, so the directory is still opened and
  // checked as usual.
  auto open = tables.file.OpenIn;
  tables.file.OpenIn = [open](const provider::file::File& dir, const std::string& name,
                              int flags) -> core::Result<provider::file::FilePtr> {
    auto f = open(dir, name, flags);
    if (!f) return f;
    return provider::file::FilePtr(std::make_shared<noSeekFile>(*f));
  };
  log::ScopedCapture capture;
  // Called directly and not through run(), whose context has the default file table.
  ASSERT_OK(FetchLog(Context{cfg, agents, tables}, 7, "tq-os-metrics", {"4"}, sup));
  // Four bytes were asked for, which would start at 6. After the failed seek the start goes back
  // to 0 and the limit is worked out from it, 10 - 0 = 10, so the whole file is sent. A limit
  // still at 4 would send "0123", the wrong end of the log.
  EXPECT_EQ(agents.Logs().back().text, "0123456789");
  EXPECT_NE(capture.Text().find(testing::LogLine("WARN", "can't seek to 4 (seek refused); retrying from origin")),
            std::string::npos)
      << capture.Text();
}

}  // namespace
}  // namespace tq::warden::command

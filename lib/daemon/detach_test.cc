// The whole detach, with real processes: the probe locks a file, detaches
// with that file handed on and capture on, and the daemon reports what it
// finds. Each run takes a few tens of milliseconds; every wait is bounded.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/daemon/handover.h"
#include "lib/daemon/spawn.h"
#include "lib/daemon/test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::daemon {
namespace {

using namespace std::chrono_literals;
using testing::AwaitExit;
using testing::AwaitFile;
using testing::EnvironWith;
using testing::ReadFile;
using testing::ReadReport;
using tq::testing::TempDir;

using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Started {
  pid_t pid = -1;
  std::string stderrPath;
};

// Starts the probe in our session with /dev/null as input and output and a
// file as standard error.
Started startProbe(const TempDir& dir, const std::vector<std::string>& args, const EnvChanges& env) {
  Started s;
  s.stderrPath = dir.File("stderr");
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int err = open(s.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  SpawnRequest request;
  request.path = DAEMON_PROBE_PATH;
  request.args = {"daemon_probe"};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.fds = {devNull, devNull, err};
  request.env = EnvironWith(env);
  auto pid = SpawnProcess(request);
  EXPECT_OK(pid);
  if (pid) s.pid = *pid;
  close(devNull);
  close(err);
  return s;
}

bool lockIsFree(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  return free;
}

TEST(DetachTest, TheDaemonRunsDetachedWithTheLockAndTheEnvironmentRestored) {
  const std::string badCheck = "1/000000001/0000000000000000000000000000000000000000:earlier";
  struct Case {
    std::string name;
    EnvChanges env;
    std::string stageVar;  // as the daemon must see it
    std::string fdVar;
  };
  const std::vector<Case> cases = {
      {"nothing set before", {{"__DAEMON_STAGE", std::nullopt}, {"__DAEMON_FD_3", std::nullopt}}, "unset", "unset"},
      {"hand-made stage with a wrong check",
       {{"__DAEMON_STAGE", badCheck}, {"__DAEMON_FD_3", "some:thing"}},
       "set:" + badCheck,
       "set:some:thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string lock = dir.File("lock");
    const std::string report = dir.File("report");

    Started probe = startProbe(dir, {"detach", lock, report, "extra argument"}, c.env);
    ASSERT_GT(probe.pid, 0);
    auto status = AwaitExit(probe.pid);
    ASSERT_TRUE(status) << "stage 0 did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ReadFile(probe.stderrPath);
    // Stage 0 is gone: from now on the lock can only be held through the
    // descriptor handed on.
    std::ofstream(report + ".go").put('\n');
    ASSERT_TRUE(AwaitFile(report)) << "no report from the daemon; stage 0 said: " << ReadFile(probe.stderrPath);

    auto r = ReadReport(report);
    EXPECT_EQ(r["parent_gone"], "1");
    EXPECT_EQ(r["go"], "1");
    EXPECT_EQ(r["stage"], "2");
    EXPECT_EQ(r["cwd"], "/");
    EXPECT_EQ(r["umask"], "22");
    EXPECT_EQ(r["fd0"], "/dev/null");
    EXPECT_EQ(r["fd3"], lock);
    EXPECT_EQ(r["file0"], "3 " + lock);
    EXPECT_EQ(r["fd3_cloexec"], "1");
    EXPECT_EQ(r["lock_busy"], "1");
    EXPECT_EQ(r["stage_var"], c.stageVar);
    EXPECT_EQ(r["fd3_var"], c.fdVar);
    EXPECT_EQ(r["argv"], "tq-probe detach " + lock + " " + report + " extra argument");
    EXPECT_EQ(r["readers"], "4 stdout 5 stderr");
    EXPECT_EQ(r["stdout"], "out from the daemon");
    EXPECT_EQ(r["stderr"], "err from the daemon");
    // Stage 1 made a new session and left it; the daemon is no leader of it.
    EXPECT_NE(r["sid"], std::to_string(getsid(0)));
    EXPECT_NE(r["sid"], r["pid"]);
    EXPECT_NE(r["pid"], std::to_string(probe.pid));

    // The daemon ends after its report; then nothing may hold the lock.
    bool released = false;
    for (int i = 0; i < 500 && !released; ++i) {
      released = lockIsFree(lock);
      if (!released) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(released);
  }
}

TEST(DetachTest, LaterStagesEndOnABadDescriptorVariable) {
  struct Case {
    int stage;
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, "no-colon", "bad fd var __DAEMON_FD_3\n"},
      {1, "zz:", "error decoding __DAEMON_FD_3\n"},
      {2, "", "bad fd var __DAEMON_FD_3\n"},
      {2, "2f7:", "error decoding __DAEMON_FD_3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stage) + " " + c.value);
    TempDir dir;
    const std::string report = dir.File("report");
    Started probe = startProbe(dir, {"detach", dir.File("lock"), report},
                               {{"__DAEMON_STAGE", StageTag(c.stage, 1, "")}, {"__DAEMON_FD_3", c.value}});
    ASSERT_GT(probe.pid, 0);
    auto status = AwaitExit(probe.pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_EQ(ReadFile(probe.stderrPath), c.message);
    EXPECT_NE(access(report.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace tq::daemon

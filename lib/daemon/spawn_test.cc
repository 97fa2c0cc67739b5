/*
 * Starts real child processes and checks what they received. reportOf runs a probe program that
 * writes its view of itself to a file as key=value lines, and the tests compare those lines with
 * the request. Descriptors, session, directory, environment, signal mask and CPU set are covered
 * this way; the failure cases check the returned error text and that no child is left behind. The
 * affinity test changes this process itself and must undo that before it ends.
 */
#include "lib/daemon/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "lib/daemon/affinity.h"
#include "lib/daemon/test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::daemon {
namespace {

using testing::AwaitExit;
using testing::ReadReport;
using tq::testing::TempDir;

// Runs the probe's report mode with `request` filled in around it.
std::map<std::string, std::string> reportOf(SpawnRequest request, const TempDir& dir) {
  const std::string out = dir.File("report");
  // Path and arguments are replaced whatever the caller set; the other fields reach the child as
  // given.
  request.path = DAEMON_PROBE_PATH;
  request.args = {"probe", "report", out};
  auto pid = SpawnProcess(request);
  EXPECT_OK(pid);
  // EXPECT_OK records a failure but goes on, so a failed result must not be dereferenced below.
  if (!pid) return {};
  auto status = AwaitExit(*pid);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  return ReadReport(out);
}

TEST(SpawnProcessTest, TheChildGetsExactlyTheDescriptorTable) {
  TempDir dir;
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int a = open(dir.File("a").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int b = open(dir.File("b").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Not close-on-exec: only the table decides what the child gets.
  int stray = open(dir.File("stray").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(std::min({devNull, a, b, stray}), 0);

  // a and b change places: one of the two sources sits below its target and
  // would be overwritten by the other's dup2.
  std::vector<int> fds(std::max(a, b) + 2, -1);
  fds[0] = fds[1] = fds[2] = devNull;
  fds[a] = b;
  fds[b] = a;
  // The last slot is one past the larger of a and b. With a = 4 and b = 5 the table has 7 entries:
  // 4 gets b, 5 and 6 get a, and 3 stays at -1, closed.
  fds.back() = a;
  SpawnRequest request;
  request.fds = fds;
  auto report = reportOf(request, dir);

  std::string want = "0>/dev/null,1>/dev/null,2>/dev/null";
  // For a = 4 and b = 5 this adds 4>b, 5>a and 6>a, with full paths. Closed slots add nothing, so
  // a leaked descriptor such as stray would show up as extra text.
  for (int fd = 3; fd < static_cast<int>(fds.size()); ++fd) {
    if (fds[fd] == a) want += "," + std::to_string(fd) + ">" + dir.File("a");
    if (fds[fd] == b) want += "," + std::to_string(fd) + ">" + dir.File("b");
  }
  EXPECT_EQ(report["fds"], want);
  for (int fd : {devNull, a, b, stray}) close(fd);
}

TEST(SpawnProcessTest, SessionDirectoryEnvironmentAndSignalMask) {
  TempDir dir;
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked in the parent so that a child that merely kept this mask would report a non-zero
  // sigblk below.
  pthread_sigmask(SIG_BLOCK, &usr1, &old);

  SpawnRequest request;
  request.fds = {devNull, devNull, devNull};
  request.env = std::vector<std::string>{"PROBE_VAR=given"};
  request.dir = "/";
  request.newSession = true;
  auto report = reportOf(request, dir);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // A session leader's session id is its own pid.
  EXPECT_EQ(report["sid"], report["pid"]);
  EXPECT_EQ(report["cwd"], "/");
  EXPECT_EQ(report["probe_var"], "set:given");
  EXPECT_EQ(report["sigblk"], "0000000000000000");
  EXPECT_EQ(report["argv"], "probe report " + dir.File("report"));

  // The second run puts the optional fields back to their defaults, so the child must take its
  // environment and session from this process.
  request.env.reset();
  request.dir.clear();
  request.newSession = false;
  setenv("PROBE_VAR", "inherited", 1);
  report = reportOf(request, dir);
  unsetenv("PROBE_VAR");
  EXPECT_EQ(report["sid"], std::to_string(getsid(0)));
  EXPECT_EQ(report["probe_var"], "set:inherited");
  close(devNull);
}

TEST(SpawnProcessTest, FailuresNameTheStep) {
  TempDir dir;
  // Mode 0600 has no execute bit, which makes exec fail with a permission error.
  close(open(dir.File("plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  struct Case {
    std::string name;
    std::string path;
    std::string dir;
    std::vector<int> fds;
    std::string error;
  };
  // The empty path is refused before any fork; the other cases fail in the child and come back
  // through the status pipe. With the table {1000}, entry 0 needs dup2(1000, 0), which fails as
  // long as descriptor 1000 is not open.
  const std::vector<Case> cases = {
      {"no such program", "/nonexistent/program", "", {}, "exec: No such file or directory"},
      {"not executable", dir.File("plain"), "", {}, "exec: Permission denied"},
      {"no such directory", DAEMON_PROBE_PATH, "/nonexistent/dir", {}, "chdir: No such file or directory"},
      {"descriptor not open", DAEMON_PROBE_PATH, "", {1000}, "dup: Bad file descriptor"},
      {"empty path", "", "", {}, "exec: empty path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request;
    request.path = c.path;
    request.args = {"x"};
    request.dir = c.dir;
    request.fds = c.fds;
    EXPECT_ERROR(SpawnProcess(request), c.error);
  }
  // Every failed child has been reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD says that there are no children at all; one still running would have made waitpid
  // return 0.
  EXPECT_EQ(errno, ECHILD);
}

int allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

int highestAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If this call fails, the set stays cleared and the search below ends in -1.
  sched_getaffinity(0, sizeof set, &set);
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return -1;
}

TEST(AffinityTest, ConfinedToTheHighestCpuWhileChildrenGetTheOriginalSet) {
  // Both values are taken before the confinement, after which the same calls see a single CPU.
  const int original = allowedCpus();
  const int highest = highestAllowedCpu();
  ASSERT_GT(original, 0);

  ASSERT_OK(LimitToOneProcessor());
  EXPECT_EQ(allowedCpus(), 1);
  EXPECT_EQ(highestAllowedCpu(), highest);
  // A second call must not remember the confined set as the original.
  ASSERT_OK(LimitToOneProcessor());

  TempDir dir;
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  SpawnRequest request;
  request.fds = {devNull, devNull, devNull};
  auto report = reportOf(request, dir);
  close(devNull);

  // Gives this process its CPUs back; the child's count in the report was taken while the parent
  // was still confined.
  EXPECT_EQ(RestoreOriginalAffinity(), 0);
  EXPECT_EQ(allowedCpus(), original);
  EXPECT_EQ(report["cpus"], std::to_string(original));
}

}  // namespace
}  // namespace tq::daemon

// The real binary started as a new copy of a running one: the marker in its
// environment, the lock file at descriptor 3 and, for a handover, the pipes
// of the handshake at 4 and 5. The test plays the previous copy.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/daemon/spawn.h"
#include "lib/digest/digest.h"
#include "lib/wire/stream.h"
#include "testing/devapi_process.h"
#include "testing/subprocess.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::ReadFile;

std::string marker(int pid) {
  const std::string parent = "parent:" + std::to_string(pid);
  return parent + ",sum:" + digest::MD5Hex(parent);
}

std::string fileDigest(digest::HashPtr hash) {
  std::ifstream in(TQ_WARDEN_BINARY, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  hash->Update(bytes.str());
  return digest::Hex(hash->Sum());
}

// Waits for the process to end, 10 s at most (then kills it); its status,
// 128 + signal when a signal ended it.
int waitFor(pid_t pid) {
  int status = 0;
  const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class NewCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tq-handoff-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(path("lock"));
    fs::permissions(path("lock"), fs::perms::owner_all);
    api = std::make_unique<testing::DevApiProcess>(TQ_DEVAPI_BINARY, path("devapi"));
    ASSERT_TRUE(api->Ok());
    // The previous copy's lock, held the whole test through this open file.
    lock = ::open(path("lock/tq-warden").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    log = ::open(path("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  void TearDown() override {
    for (int fd : {lock, null, log})
      if (fd >= 0) ::close(fd);
    fs::remove_all(dir);
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string pidfile() const { return path("run/tq-warden.pid"); }
  std::string logText() const { return ReadFile(path("log")); }

  // Starts the program with `fds` as its descriptors (3 on: the lock file and
  // whatever follows) and `marker` in its environment, in the foreground
  // (the previous copy's mode), logging to the file "log". `launcher` runs
  // first when given and executes the program itself.
  pid_t start(const std::string& parentMarker, std::vector<int> extraFds, std::vector<std::string> launcher = {},
              std::vector<std::string> options = {}) {
    daemon::SpawnRequest request;
    request.path = launcher.empty() ? TQ_WARDEN_BINARY : launcher[0];
    request.args = launcher.empty() ? std::vector<std::string>{"tq-warden"} : launcher;
    if (options.empty()) options.push_back("--api-uri=" + api->APIURI());
    for (const auto& arg : {std::string("--config-file="), "--pid-dir=" + path("run"), std::string("--log-type=stderr"),
                            std::string("--log-level=6")})
      request.args.push_back(arg);
    request.args.insert(request.args.end(), options.begin(), options.end());
    request.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TQ_API_TOKEN=" + testing::kDevToken,
                                           "TQ_FOREGROUND=true", "TQ_LOCK_DIR=" + path("lock")};
    if (!parentMarker.empty()) request.env->push_back("__TQ_PARENT=" + parentMarker);
    request.fds = {null, log, log};
    request.fds.insert(request.fds.end(), extraFds.begin(), extraFds.end());
    auto pid = daemon::SpawnProcess(request);
    return pid ? *pid : -1;
  }
  // A new copy started with the handshake's pipes at 4 and 5, and its
  // report read: the test keeps the parent's end of the pipe to the child.
  struct Reported {
    pid_t pid = -1;
    int toChild = -1;
    core::Result<wire::Record> report = core::Fail("not read");
  };
  Reported startAndReadReport() {
    Reported r;
    int toParent[2], fromParent[2];
    if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(fromParent, O_CLOEXEC) != 0) return r;
    r.pid = start(marker(getpid()), {lock, toParent[1], fromParent[0]});
    ::close(toParent[1]);
    ::close(fromParent[0]);
    r.toChild = fromParent[1];
    pollfd ready{toParent[0], POLLIN, 0};
    if (r.pid > 0 && ::poll(&ready, 1, 10'000) == 1) r.report = wire::RecordReader(toParent[0]).Next();
    ::close(toParent[0]);
    return r;
  }
  int pidFromFile() const {
    std::string text = ReadFile(pidfile());
    return text.empty() ? -1 : std::stoi(text);
  }

  fs::path dir;
  std::unique_ptr<testing::DevApiProcess> api;
  int lock = -1, null = -1, log = -1;
};

// The new copy reports once it has reached the API and found its host, then
// waits for the previous copy to let go before it writes the pid file.
TEST_F(NewCopy, ReportsItselfAndGoesOnWhenTheParentLetsGo) {
  auto [pid, toChild, report] = startAndReadReport();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(report) << report.error().Message() << "\n" << logText();
  EXPECT_EQ(report->type, "warden.programSpec");
  EXPECT_EQ(report->value.value("Sum", ""), fileDigest(digest::NewMD5()));
  EXPECT_EQ(report->value.value("SumSha256", ""), fileDigest(digest::NewSHA256()));
  const std::string version = testing::RunProcess({{TQ_WARDEN_BINARY, "--version"}}).out;
  EXPECT_EQ("tq-warden version " + report->value.value("Version", "") + "\n", version);

  ASSERT_TRUE(
      Eventually([&] { return logText().find("syncWithParent awaiting parent response") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(pidfile()));
  // What the parent does once it accepts the report: the pid file names the
  // child, then the parent's exit closes the pipe.
  fs::create_directories(path("run"));
  testing::WriteFile(pidfile(), std::to_string(pid) + "\n");
  ::close(toChild);
  EXPECT_TRUE(Eventually([&] { return logText().find("supervisor started") != std::string::npos; })) << logText();
  EXPECT_EQ(pidFromFile(), pid);
  EXPECT_TRUE(Eventually([&] { return logText().find("supervisor started") != std::string::npos; })) << logText();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/3", ec), path("lock/tq-warden"));

  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitFor(pid), 0) << logText();
  EXPECT_NE(logText().find("syncWithParent success"), std::string::npos);
}

// A parent killed after the report but before it accepted it (its pid file
// still names the parent, or nothing) closes the pipe all the same: the new
// copy ends rather than run as a supervisor the service manager does not
// know, which would make its next start fail with "another instance".
TEST_F(NewCopy, EndsWhenTheParentDiesWithoutHandingOver) {
  for (const std::string pidfileText : {"", "1\n"}) {
    SCOPED_TRACE("pid file: " + (pidfileText.empty() ? std::string("none") : pidfileText));
    fs::remove(pidfile());
    if (!pidfileText.empty()) {
      fs::create_directories(path("run"));
      testing::WriteFile(pidfile(), pidfileText);
    }
    ASSERT_EQ(::ftruncate(log, 0), 0);
    ::lseek(log, 0, SEEK_SET);
    auto [pid, toChild, report] = startAndReadReport();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(report) << logText();
    ::close(toChild);
    EXPECT_EQ(waitFor(pid), 1) << logText();
    const std::string said = "syncWithParent: the parent ended without handing over (pid file " + pidfile() +
                             " names " + (pidfileText.empty() ? std::string("no pid") : "1") + "); exiting";
    EXPECT_NE(logText().find(said), std::string::npos) << logText();
    EXPECT_EQ(logText().find("supervisor started"), std::string::npos) << logText();
    EXPECT_EQ(ReadFile(pidfile()), pidfileText);
  }
}

// A parent killed while its new copy is still starting (here: the API does
// not find hosts, so the copy keeps looking its host up) ends the copy too,
// at once: the lock it inherited is free for the service manager's next
// start, which would otherwise give up on "another instance".
TEST_F(NewCopy, StopsStartingWhenTheParentDiesBeforeTheReport) {
  // The copy runs under a shell that plays the parent; the test holds no
  // copy of the lock itself, so the lock is free once both have ended.
  const std::vector<std::string> launcher = {
      "/bin/sh", "-c",
      "env \"__TQ_PARENT=parent:$$,sum:$(printf parent:%s $$ | md5sum | cut -d' ' -f1)\" \"$@\" & echo $! >" +
          path("copy.pid") + "; wait",
      "sh", TQ_WARDEN_BINARY};
  ASSERT_EQ(api->Put("/admin/faults", R"({"path":"^/api/v2/hosts$","status":503})"), 204);
  int toParent[2], fromParent[2];
  ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromParent, O_CLOEXEC), 0);
  const pid_t shell = start("", {lock, toParent[1], fromParent[0]}, launcher,
                            {"--api-uri=" + api->APIURI(), "--lookup-retry-interval=1s"});
  ASSERT_GT(shell, 0);
  for (int fd : {toParent[1], fromParent[0], lock}) ::close(fd);
  lock = -1;
  auto lockFree = [&] {
    int fd = ::open(path("lock/tq-warden").c_str(), O_RDONLY | O_CLOEXEC);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  ASSERT_TRUE(Eventually([&] { return logText().find("503") != std::string::npos; })) << logText();
  EXPECT_FALSE(lockFree());

  ::kill(shell, SIGKILL);
  EXPECT_EQ(waitFor(shell), 128 + SIGKILL);
  EXPECT_TRUE(Eventually(lockFree)) << logText();
  EXPECT_TRUE(Eventually([&] { return logText().find("start-up stopped by signal") != std::string::npos; }))
      << logText();
  for (int fd : {toParent[0], fromParent[1]}) ::close(fd);
  // Not ours to wait for (the shell was its parent): ended by pid if the
  // test failed, so that it does not outlive the test.
  const std::string copy = ReadFile(path("copy.pid"));
  if (!copy.empty() && !lockFree()) ::kill(std::stoi(copy), SIGKILL);
}

// A copy of its own image (same pid) skips the handshake and keeps the lock.
TEST_F(NewCopy, AReplacedImageRunsWithTheLockItKept) {
  const std::vector<std::string> launcher = {
      "/bin/sh", "-c", "exec env \"__TQ_PARENT=parent:$$,sum:$(printf parent:%s $$ | md5sum | cut -d' ' -f1)\" \"$@\"",
      "sh", TQ_WARDEN_BINARY};
  const pid_t pid = start("", {lock}, launcher);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([&] { return pidFromFile() == pid; })) << logText();
  EXPECT_TRUE(Eventually([&] { return logText().find("supervisor started") != std::string::npos; })) << logText();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitFor(pid), 0) << logText();
  EXPECT_EQ(logText().find("syncWithParent"), std::string::npos) << logText();
}

// A marker copied from elsewhere, or one without the lock file at 3: the
// copy does not skip the single-instance lock, which the test holds.
TEST_F(NewCopy, WithoutTheParentsMarkerOrLockItIsASecondInstance) {
  struct Case {
    const char* name;
    std::string marker;
    std::vector<int> fds;
    std::string err;
  } cases[] = {
      {"marker of another process", marker(1), {lock}, "another instance appears to be running\n"},
      {"no lock at 3", marker(getpid()), {null}, "error opening lock file: descriptor 3 is not the lock file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(log, 0), 0);
    ::lseek(log, 0, SEEK_SET);
    const pid_t pid = start(c.marker, c.fds);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitFor(pid), 5);
    EXPECT_EQ(logText().rfind(c.err, 0), 0u) << logText();
    EXPECT_FALSE(fs::exists(pidfile()));
  }
}

}  // namespace
}  // namespace tq

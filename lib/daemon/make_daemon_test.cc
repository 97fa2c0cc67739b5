// MakeDaemon in stages 0 and 1 with every operating-system slot replaced: the
// next stage is never started, the fake Spawn records what it would get.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "lib/daemon/daemon.h"
#include "lib/daemon/handover.h"
#include "lib/daemon/ops.h"
#include "testing/matchers.h"

namespace tq::daemon {
namespace {

// Thrown by the fake Exit, since the real one doesn't return: the exception leaves MakeDaemon at
// the same point, and its destructors run on the way out.
struct ExitCalled {
  int status;
};

std::string linkOf(int fd) {
  char buf[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  // readlink adds no terminating NUL, so the string is built from the returned length. Any failure
  // reads as "closed".
  return n < 0 ? "closed" : std::string(buf, static_cast<size_t>(n));
}

// True when text written to `writer` comes out of `reader`.
bool connected(int writer, int reader) {
  // Writing first means that a connected reader finds its byte waiting, and a single byte fits
  // into an empty pipe without blocking.
  if (write(writer, "x", 1) != 1) return false;
  char c = 0;
  return read(reader, &c, 1) == 1 && c == 'x';
}

// Runs MakeDaemon inside the test process. The fake slots read the members below at the moment
// they are called, so a test sets those first, then calls run, then looks at spawned_ and env_.
// Without a valid tag in env_ the run is in stage 0; a StageTag for 1 puts it in stage 1.
class MakeDaemonTest : public ::testing::Test {
 protected:
  // What the fake Spawn saw when it was called.
  struct Spawned {
    // Holds only the descriptor numbers, which may be closed by the time run returns. That is why
    // links and the two flags are worked out inside Spawn.
    SpawnRequest request;
    // A copy from the time of the call, which is what a child inheriting the environment would
    // get, whatever happens to env_ afterwards.
    std::map<std::string, std::string> env;
    std::vector<std::string> links;  // what each descriptor of the table is
    bool stdoutPiped = false;
    bool stderrPiped = false;
  };

  DaemonOps fakeOps() {
    DaemonOps ops = DefaultDaemonOps();
    ops.Getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // failingVar_ makes only setting fail; removal goes through, so clean-up after a failure can
    // still be observed.
    ops.Setenv = [this](const std::string& name, const std::string& value) -> core::Status {
      if (name == failingVar_) return core::Fail("setenv: Invalid argument");
      env_[name] = value;
      return core::Ok();
    };
    ops.Unsetenv = [this](const std::string& name) -> core::Status {
      env_.erase(name);
      return core::Ok();
    };
    ops.Executable = [this] { return executable_; };
    ops.Args = [this] { return core::Result<std::vector<std::string>>(args_); };
    ops.Spawn = [this](const SpawnRequest& request) -> core::Result<pid_t> {
      Spawned s{request, env_, {}};
      for (int fd : request.fds) s.links.push_back(linkOf(fd));
      // Looks for pipes only when the table has room for both readers and entry 1 isn't the test's
      // own standard output, which would otherwise receive the byte. The readers are the last two
      // entries: with five, 1 is tried against 3 and 2 against 4. When stage 0 hands on two files,
      // those files are read instead, so they must be ones that answer without blocking.
      if (request.fds.size() >= 5 && request.fds[1] != 1) {
        s.stdoutPiped = connected(request.fds[1], request.fds[request.fds.size() - 2]);
        s.stderrPiped = connected(request.fds[2], request.fds[request.fds.size() - 1]);
      }
      // Recorded before the result is chosen, so a failing Spawn leaves its request behind too.
      spawned_ = std::move(s);
      if (!spawnResult_) return core::Fail(spawnResult_.error());
      return *spawnResult_;
    };
    ops.Exit = [](int status) { throw ExitCalled{status}; };
    ops.NowNanos = [] { return 123456789L; };
    return ops;
  }

  // Runs MakeDaemon; the exit status when it ended the process.
  std::optional<int> run(DetachSpec& attr, core::Result<DetachedOutputs>* result = nullptr) {
    // No value means that MakeDaemon returned to its caller; only then is `result` filled in.
    try {
      auto r = MakeDaemon(attr, fakeOps());
      if (result != nullptr) *result = std::move(r);
      return std::nullopt;
    } catch (const ExitCalled& e) {
      return e.status;
    }
  }

  std::map<std::string, std::string> env_;
  std::string failingVar_;
  core::Result<std::string> executable_ = std::string("/opt/tq/bin/tq-warden");
  core::Result<pid_t> spawnResult_ = pid_t{4242};
  std::vector<std::string> args_ = {"/usr/bin/orig", "--flag", "two words"};
  std::optional<Spawned> spawned_;
};

TEST_F(MakeDaemonTest, StageZeroStartsStageOneInANewSessionWithTheFilesHandedOn) {
  // Two files that can be told apart and that answer a read at once, as the pipe check in the fake
  // Spawn needs.
  int a = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  int b = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The variable that the first file will take over is already in use, so its value has to travel
  // inside the new one.
  env_["__DAEMON_FD_3"] = "from before";
  DetachSpec attr{"tq-renamed", true, {{a, "/var/lock/tq"}, {b, "second"}}, {}, ""};

  // Stage 0 ends with status 0 once the next stage has been started.
  EXPECT_EQ(run(attr), 0);
  ASSERT_TRUE(spawned_);
  const SpawnRequest& r = spawned_->request;
  EXPECT_EQ(r.path, "/opt/tq/bin/tq-warden");
  // Only the first argument is replaced; "two words" has to stay a single argument.
  EXPECT_EQ(r.args, (std::vector<std::string>{"tq-renamed", "--flag", "two words"}));
  EXPECT_TRUE(r.newSession);
  EXPECT_FALSE(r.env) << "the child must get the environment as it is now";
  // Stage 0 never captures: the pipes belong to the daemon's own session.
  ASSERT_EQ(r.fds.size(), 5u);
  EXPECT_EQ(spawned_->links[0], "/dev/null");
  EXPECT_EQ(spawned_->links[1], "/dev/null");
  EXPECT_EQ(spawned_->links[2], "/dev/null");
  EXPECT_EQ(r.fds[3], a);
  EXPECT_EQ(r.fds[4], b);

  EXPECT_EQ(spawned_->env["__DAEMON_STAGE"], StageTag(1, 123456789, ""));
  // The variables are numbered by the child's descriptors, 3 plus the position in the file list,
  // and not by the numbers a and b have here.
  EXPECT_EQ(spawned_->env["__DAEMON_FD_3"], FdVarValue("/var/lock/tq", "from before"));
  EXPECT_EQ(spawned_->env["__DAEMON_FD_4"], FdVarValue("second", ""));
  // Still open because the fake Exit only unwinds, so the test has to close them.
  close(a);
  close(b);
}

// An option counts with one dash or two, and with its value after "=" or as the next argument,
// which then leaves the command line too. The whole name must match: "--api-tokenless=x" and the
// dashless "api-token=x" stay where they are.
TEST_F(MakeDaemonTest, SecretOptionsLeaveTheCommandLineForTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> childArgs;
    std::string token;             // TQ_API_TOKEN as the child gets it
    std::string moved;             // the list of moved options as the child gets it
    std::string movedBefore = "";  // as an earlier stage left it
  } cases[] = {
      {{"/usr/bin/orig", "--api-token=S3cret", "--flag"}, {"tq", "--flag"}, "S3cret", "api-token"},
      {{"/usr/bin/orig", "-api-token=S3cret"}, {"tq"}, "S3cret", "api-token"},
      {{"/usr/bin/orig", "--api-token", "S3cret", "--flag"}, {"tq", "--flag"}, "S3cret", "api-token"},
      {{"/usr/bin/orig", "--api-token=S3cret", "--proxy-uri=socks5://u:p@h:1"},
       {"tq"},
       "S3cret",
       "api-token,proxy-uri"},
      {{"/usr/bin/orig", "--api-tokenless=x"}, {"tq", "--api-tokenless=x"}, "", ""},
      {{"/usr/bin/orig", "api-token=x"}, {"tq", "api-token=x"}, "", ""},
      // A later stage, whose command line holds no secret any more.
      {{"/usr/bin/orig", "--flag"}, {"tq", "--flag"}, "", "api-token", "api-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    args_ = c.args;
    // Makes each case a stage 0 run again and keeps a token or list from the case before from
    // satisfying the checks.
    env_.clear();
    spawned_.reset();
    // This run moves nothing itself, yet the list from the earlier stage must reach the child
    // unchanged.
    if (!c.movedBefore.empty()) env_["__MOVED"] = c.movedBefore;
    DetachSpec attr{"tq", false, {}, {{"api-token", "TQ_API_TOKEN"}, {"proxy-uri", "TQ_PROXY_URI"}}, "__MOVED"};
    EXPECT_EQ(run(attr), 0);
    ASSERT_TRUE(spawned_);
    EXPECT_EQ(spawned_->request.args, c.childArgs);
    // operator[] gives an empty string for a missing variable, so an empty expectation also covers
    // one that was never set.
    EXPECT_EQ(spawned_->env["TQ_API_TOKEN"], c.token);
    EXPECT_EQ(spawned_->env["__MOVED"], c.moved);
  }
}

TEST_F(MakeDaemonTest, EmptyProgramNameKeepsTheCurrentFirstArgument) {
  DetachSpec attr;
  EXPECT_EQ(run(attr), 0);
  ASSERT_TRUE(spawned_);
  EXPECT_EQ(spawned_->request.args.front(), "/usr/bin/orig");
  // With no files and no capture the table holds just the three standard streams.
  EXPECT_EQ(spawned_->request.fds.size(), 3u);
}

// These failures come back as an error instead of ending the process, so the caller goes on with
// its environment, which must look as if MakeDaemon had never been called.
TEST_F(MakeDaemonTest, StageZeroErrorsAreReturnedWithTheVariablesPutBack) {
  struct Case {
    std::string name;
    std::optional<std::string> stageBefore;
    core::Result<std::string> executable;
    core::Result<pid_t> spawn;
    std::string failingVar;
    std::string error;
  };
  // "hand:made" is no valid stage value, so the run is still stage 0 and the text has to be put
  // back. Where nothing was set, the variable has to be gone again.
  const std::vector<Case> cases = {
      {"executable unknown", std::nullopt, core::Fail("readlink: No such file or directory"), pid_t{1}, "",
       "can't determine full path to executable: readlink: No such file or directory"},
      {"executable empty", "hand:made", std::string(), pid_t{1}, "", "can't determine full path to executable"},
      {"spawn fails", "hand:made", std::string("/bin/tq"), core::Fail("exec: Permission denied"), "",
       "can't create process /bin/tq: exec: Permission denied"},
      {"stage cannot be advanced", std::nullopt, std::string("/bin/tq"), pid_t{1}, "__DAEMON_STAGE",
       "can't set __DAEMON_STAGE: setenv: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    if (c.stageBefore) env_["__DAEMON_STAGE"] = *c.stageBefore;
    // Belongs to the second file, so it has a value to restore, while __DAEMON_FD_3 of the first
    // file had none and must not remain.
    env_["__DAEMON_FD_4"] = "kept";
    const auto before = env_;
    executable_ = c.executable;
    spawnResult_ = c.spawn;
    failingVar_ = c.failingVar;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    DetachSpec attr{"", true, {{fd, "a"}, {fd, "b"}}, {}, ""};

    core::Result<DetachedOutputs> result;
    EXPECT_EQ(run(attr, &result), std::nullopt);
    EXPECT_ERROR(result, c.error);
    // Comparing whole maps also tells a variable left empty from one that was removed.
    EXPECT_EQ(env_, before);
    close(fd);
  }
}

// Unlike the failures above, this one ends the process with status 1, and it does so before Spawn
// is reached.
TEST_F(MakeDaemonTest, StageZeroEndsWhenADescriptorVariableCannotBeSet) {
  failingVar_ = "__DAEMON_FD_3";
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  DetachSpec attr{"", false, {{fd, "lock"}}, {}, ""};
  EXPECT_EQ(run(attr), 1);
  EXPECT_FALSE(spawned_);
  close(fd);
}

TEST_F(MakeDaemonTest, StageOneCapturesOutputThroughTwoPipes) {
  // A valid tag for stage 1 makes MakeDaemon take this process for the second one.
  env_["__DAEMON_STAGE"] = StageTag(1, 5, "hand:made");
  DetachSpec attr{"", true, {}, {}, ""};

  EXPECT_EQ(run(attr), 0);
  ASSERT_TRUE(spawned_);
  const SpawnRequest& r = spawned_->request;
  // The child stays in the session it is started from; a new one would make the daemon a session
  // leader.
  EXPECT_FALSE(r.newSession);
  ASSERT_EQ(r.fds.size(), 5u);
  // Capture leaves standard input alone: the child gets the one this process has.
  EXPECT_EQ(r.fds[0], 0);
  EXPECT_TRUE(spawned_->stdoutPiped) << "descriptor 1 must feed descriptor 3";
  EXPECT_TRUE(spawned_->stderrPiped) << "descriptor 2 must feed descriptor 4";
  // The value from before stage 0 has now passed through two tags and is still whole.
  EXPECT_EQ(ParseStage(spawned_->env["__DAEMON_STAGE"]), (StageValue{2, "hand:made"}));
  // This process keeps no copy of the pipes once it is gone (here: unwound).
  for (int fd : {r.fds[1], r.fds[2], r.fds[3], r.fds[4]}) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
}

TEST_F(MakeDaemonTest, StageOneWithoutCaptureKeepsTheStandardStreams) {
  env_["__DAEMON_STAGE"] = StageTag(1, 5, "");
  DetachSpec attr;
  EXPECT_EQ(run(attr), 0);
  ASSERT_TRUE(spawned_);
  // The process's own descriptors are passed on, and no readers follow them.
  EXPECT_EQ(spawned_->request.fds, (std::vector<int>{0, 1, 2}));
}

// Failures that stage 0 returns to its caller end the process here, so run gives 1 instead of no
// value.
TEST_F(MakeDaemonTest, StageOneErrorsEndTheProcessWithStatusOne) {
  struct Case {
    std::string name;
    core::Result<std::string> executable;
    core::Result<pid_t> spawn;
  };
  const std::vector<Case> cases = {
      {"executable unknown", core::Fail("gone"), pid_t{1}},
      {"executable empty", std::string(), pid_t{1}},
      {"spawn fails", std::string("/bin/tq"), core::Fail("fork: Resource temporarily unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since a tag already advanced to 2 would start the next run in the
    // wrong stage.
    env_["__DAEMON_STAGE"] = StageTag(1, 5, "");
    executable_ = c.executable;
    spawnResult_ = c.spawn;
    DetachSpec attr{"", true, {}, {}, ""};
    EXPECT_EQ(run(attr), 1);
  }
}

}  // namespace
}  // namespace tq::daemon

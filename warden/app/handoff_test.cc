#include "warden/app/handoff.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/digest/digest.h"
#include "lib/log/capture.h"
#include "lib/wire/stream.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq::warden::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(ParentMarker, OnlyAnIntactMarkerOfThisProcessOrItsParentCounts) {
  const std::string good = ParentMarker(100);
  ASSERT_EQ(good, "parent:100,sum:" + digest::MD5Hex("parent:100"));
  std::string upper = good;
  std::transform(upper.begin() + 15, upper.end(), upper.begin() + 15, ::toupper);
  struct Case {
    const char* name;
    std::string marker;
    int pid, ppid;
    StartedBy want;
  } cases[] = {
      {"started by the parent", good, 200, 100, {true, false}},
      {"the parent replaced its own image", good, 100, 1, {true, true}},
      {"copied from another process", good, 200, 300, {}},
      {"digest of another pid", "parent:100,sum:" + digest::MD5Hex("parent:101"), 200, 100, {}},
      {"digest in capitals", upper, 200, 100, {}},
      {"unset", "", 200, 100, {}},
      {"no digest", "parent:100", 200, 100, {}},
      {"empty digest", "parent:100,sum:", 200, 100, {}},
      {"text after the digest", good + " x", 200, 100, {}},
      {"pid not a number", "parent:x100,sum:" + digest::MD5Hex("parent:x100"), 200, 100, {}},
      {"pid out of range", "parent:99999999999,sum:" + digest::MD5Hex("parent:99999999999"), 200, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseParentMarker(c.marker, c.pid, c.ppid), c.want);
  }

  // Read once: the processes this one starts do not inherit it.
  std::map<std::string, std::string> vars{{kParentVar, good}};
  provider::env::Table env = provider::env::Table::Default();
  env.Getenv = [&vars](const std::string& name) { return vars[name]; };
  env.Setenv = [&vars](const std::string& name, const std::string& value) {
    vars[name] = value;
    return core::Ok();
  };
  provider::ps::Table ps = provider::ps::Table::Default();
  ps.Getpid = [] { return 200; };
  ps.Getppid = [] { return 100; };
  EXPECT_EQ(StartedBySupervisor(env, ps), (StartedBy{true, false}));
  EXPECT_EQ(vars[kParentVar], "");
  EXPECT_EQ(StartedBySupervisor(env, ps), StartedBy{});
}

// The report as an older copy sends it: no SHA-256 checksum, no version.
struct md5OnlyReport {
  static constexpr std::string_view kTypeName = ProgramSpec::kTypeName;
  std::string Sum;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Sum", r.Sum);
  }
};

TEST(ProgramSpecRecord, TravelsWholeAndMissingFieldsStayEmpty) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_OK(wire::RecordWriter(fds[1]).Write(ProgramSpec{"5d41", "2cf2", "3.0.0"}));
  ASSERT_OK(wire::RecordWriter(fds[1]).Write(md5OnlyReport{"5d41"}));
  ::close(fds[1]);
  wire::RecordReader reader(fds[0]);
  auto full = reader.Read<ProgramSpec>();
  ASSERT_OK(full);
  EXPECT_EQ(full->Sum, "5d41");
  EXPECT_EQ(full->SumSha256, "2cf2");
  EXPECT_EQ(full->Version, "3.0.0");
  auto older = reader.Read<ProgramSpec>();
  ASSERT_OK(older);
  EXPECT_EQ(older->Sum, "5d41");
  EXPECT_EQ(older->SumSha256, "");
  EXPECT_EQ(older->Version, "");
  EXPECT_TRUE(reader.Next().error().Is(wire::ErrEndOfStream));
  ::close(fds[0]);
}

// A line too long to relay is reported and skipped; the lines after it
// still come through, and so does the last one without a newline.
TEST(WriteStream, RelaysEveryLineOfAChildWhateverTheLevel) {
  const std::string tooLong = "error reading stdout stream: token too long";
  for (auto level : {log::LogLevel::Info, log::LogLevel::Error}) {
    SCOPED_TRACE(log::String(level));
    log::ScopedCapture capture(static_cast<int>(level));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    core::Notification done;
    std::jthread relay = WriteStream(log::FdReader(fds[0]), 42, "stdout", done);
    const std::string text = "one\ntwo\r\n" + std::string(log::kMaxStreamLine + 10, 'x') + "\nthree";
    for (size_t put = 0; put < text.size();) {
      ssize_t n = ::write(fds[1], text.data() + put, text.size() - put);
      ASSERT_GT(n, 0);
      put += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    ASSERT_TRUE(done.WaitFor(core::SystemClock(), std::chrono::seconds(5)));
    std::vector<std::string> lines = capture.Lines();
    for (const auto& line : lines) ASSERT_LT(line.size(), 200u);
    if (level == log::LogLevel::Info) {
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_THAT(lines[2], HasSubstr(tooLong));
      lines.erase(lines.begin() + 2);
    }
    EXPECT_THAT(lines, ElementsAre("[WARN] pid[42] (stdout)  one", "[WARN] pid[42] (stdout)  two",
                                   "[WARN] pid[42] (stdout)  three"));
  }
}

struct fakeConfig final : config::HandoffConfig {
  bool foreground = true;
  std::string lockDir;
  bool Foreground() const override { return foreground; }
  std::string LockDir() const override { return lockDir; }
  core::Duration RestartWaitInterval() const override { return std::chrono::seconds(15); }
};

// The running copy's side, with handoff_test_child as the new executable:
// the real pipes, descriptors and processes, the clock and the exit of the
// sys table replaced.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.lockDir = dir.File("lock");
    tables.sys = provider::sys::Table::WithClock(clock);
    tables.sys.Exit = [this](int status) { exits.push_back(status); };
    tables.sys.Args = [this] { return args; };
    tables.ps.Exec = [this](const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::vector<int>& keep) -> core::Status {
      exec = execCall{path, argv, env, keep};
      return core::Fail("exec refused by the test");
    };
    auto file = tables.file.Open(cfg.lockDir + "/tq-warden", O_RDONLY | O_CREAT, 0400, 0755);
    ASSERT_OK(file);
    lock = *file;
    ASSERT_OK(lock->TryLock());
    auto md5Sum = tables.file.Sum(HANDOFF_TEST_CHILD, *digest::NewMD5());
    auto shaSum = tables.file.Sum(HANDOFF_TEST_CHILD, *digest::NewSHA256());
    ASSERT_OK(md5Sum);
    ASSERT_OK(shaSum);
    md5 = digest::Hex(*md5Sum);
    sha = digest::Hex(*shaSum);
  }

  // Runs the restart on a task of its own, as the supervisor's main loop
  // does; `whileWaiting` runs meanwhile on the test's thread.
  core::Status restart(const std::string& sum, const std::string& version, bool forbidRestarts, bool healthCheck,
                       HeldFiles held, const std::function<void()>& whileWaiting = {}) {
    RestartFunc fn = NewRestartFunc(tables, cfg, pidfile, std::move(held));
    auto pending = std::async(std::launch::async,
                              [&] { return fn(HANDOFF_TEST_CHILD, sum, version, forbidRestarts, healthCheck); });
    if (whileWaiting) whileWaiting();
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the restart did not return";
      for (int i = 0; i < 3; ++i) clock.Advance(std::chrono::hours(1));
    }
    return pending.get();
  }
  HeldFiles foregroundFiles() const { return {lock, {}}; }

  // The pid the log says the child got (0 when none started).
  // The child's exit status, once it has ended; -1 if it was not ours to
  // wait for or was killed.
  static int exitStatus(int pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  static int childPid(const log::ScopedCapture& capture) {
    std::smatch m;
    const std::string text = capture.Text();
    return std::regex_search(text, m, std::regex("spawned new supervisor with pid (\\d+)")) ? std::stoi(m[1]) : 0;
  }

  struct execCall {
    std::string path;
    std::vector<std::string> args, env;
    std::vector<int> keep;
  };

  testing::TempDir dir{"tq-handoff"};
  testing::FakeClock clock;
  fakeConfig cfg;
  provider::Tables tables;
  std::vector<std::string> args{"tq-warden"};
  std::vector<int> exits;
  std::optional<execCall> exec;
  provider::file::FilePtr lock;
  std::string pidfile = dir.File("run/tq-warden.pid");
  std::string md5, sha;  // of handoff_test_child
};

TEST_F(Restart, TheChildsReportDecides) {
  const std::string other = std::string(64, 'f');
  struct Case {
    const char* name;
    std::vector<std::string> childArgs;
    std::string sum, version;
    bool pastTheLimit;  // the test moves the clock past the wait limit
    std::string error;  // empty: handed over
    std::string exited;
  } cases[] = {
      {"never reports", {"--mode=silent"}, sha, "3.0.0", true, "child didn't show up in 15s", "signal: killed"},
      {"exits before reporting", {"--mode=exit"}, sha, "3.0.0", false, "agent hasn't reported back", "exit status 3"},
      {"another executable",
       {"--report-version=3.0.0"},
       other,
       "3.0.0",
       false,
       "wrong signature: " + sha + "," + md5 + " expected: " + other,
       "signal: killed"},
      {"another version",
       {"--report-version=2.9.0"},
       sha,
       "3.0.0",
       false,
       "wrong version: 2.9.0 expected: 3.0.0",
       "signal: killed"},
      {"only the MD5 checksum, of another executable",
       {"--mode=sum-only", "--report-version=3.0.0"},
       other,
       "3.0.0",
       false,
       "wrong signature: ," + md5 + " expected: " + other,
       "signal: killed"},
      {"no version wanted",
       {"--report-version=3.0.0"},
       sha,
       "",
       false,
       "syncWithChild called with blank version",
       "signal: killed"},
      {"only the MD5 checksum, checked by the parent",
       {"--mode=sum-only", "--report-version=3.0.0"},
       sha,
       "3.0.0",
       false,
       "",
       "signal: killed"},
      {"the full report", {"--report-version=3.0.0"}, sha, "3.0.0", false, "", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    args = {"tq-warden"};
    args.insert(args.end(), c.childArgs.begin(), c.childArgs.end());
    args.push_back("--pidfile=" + pidfile);
    exits.clear();
    (void)tables.file.Remove(pidfile);
    auto moveClock = [&] {
      if (!c.pastTheLimit) return;
      ASSERT_TRUE(clock.AwaitTimers(1));
      clock.Advance(std::chrono::seconds(15));
    };
    auto result = restart(c.sum, c.version, false, false, foregroundFiles(), moveClock);
    const int pid = childPid(capture);
    ASSERT_GT(pid, 0) << capture.Text();
    const std::string text = capture.Text();
    EXPECT_THAT(exits, IsEmpty()) << "a handover returns; the caller ends the process";
    if (c.error.empty()) {
      EXPECT_OK(result);
      EXPECT_EQ(testing::ReadFile(pidfile), std::to_string(pid) + "\n");
      EXPECT_THAT(text, HasSubstr(fmt::format("successful handoff to pid {}, exiting", pid)));
      EXPECT_THAT(text, Not(HasSubstr("child process exited")));
      // The new copy goes on once our end of the pipe has closed, and finds
      // the pid file naming it.
      EXPECT_EQ(exitStatus(pid), 0);
    } else {
      EXPECT_ERROR(result, c.error);
      EXPECT_EQ(testing::ReadFile(pidfile), "");
      EXPECT_THAT(text, HasSubstr(fmt::format("child process exited with {} (err = {})", c.exited,
                                              c.pastTheLimit ? "<nil>" : c.error)));
    }
    EXPECT_THAT(text, Not(HasSubstr("forcing close")));
    EXPECT_THAT(text, HasSubstr("restarting to version " + c.version + " (" + c.sum + ")"));
  }
}

// In background mode the child writes to pipes of its own, which the parent
// relays into its log until it is refused or takes over, and the handshake
// moves to 6 and 7.
TEST_F(Restart, InTheBackgroundTheChildsOutputReachesTheLog) {
  cfg.foreground = false;
  {
    // A copy that is refused has its last words in our log.
    args = {"tq-warden", "--say=hello from the new copy", "--report-version=2.0.0"};
    log::ScopedCapture capture;
    EXPECT_ERROR(restart(sha, "3.0.0", false, false, foregroundFiles()), "wrong version: 2.0.0 expected: 3.0.0");
    const int pid = childPid(capture);
    EXPECT_THAT(capture.Lines(), Contains(fmt::format("[WARN] pid[{}] (stdout)  hello from the new copy", pid)));
    EXPECT_THAT(capture.Lines(), Contains(fmt::format("[WARN] pid[{}] (stderr)  hello from the new copy", pid)));
  }
  // One that takes over keeps its output, over the handshake's descriptors.
  args = {"tq-warden", "--report-version=3.0.0", "--pidfile=" + pidfile};
  log::ScopedCapture capture;
  EXPECT_OK(restart(sha, "3.0.0", false, false, foregroundFiles()));
  const int pid = childPid(capture);
  EXPECT_EQ(testing::ReadFile(pidfile), std::to_string(pid) + "\n");
  EXPECT_EQ(exitStatus(pid), 0);
}

// The child's end of the pipe stays open elsewhere after the child is
// killed (here: in a grandchild that outlives it), so only giving up on the
// read ends the wait.
TEST_F(Restart, AReportThatNeverEndsIsGivenUp) {
  args = {"tq-warden", "--mode=silent"};
  log::ScopedCapture capture;
  provider::ps::Table ps = tables.ps;
  std::vector<provider::ps::ProcessPtr> holders;
  tables.ps.StartProcess = [&ps, &holders](const std::string& path, const std::vector<std::string>& argv,
                                           const provider::ps::ProcAttr& attr) {
    auto child = ps.StartProcess(path, argv, attr);
    // A second process holding the same descriptors: it never reports.
    auto holder = ps.StartProcess(path, argv, attr);
    if (holder) holders.push_back(*holder);
    return child;
  };
  auto result = restart(sha, "3.0.0", false, false, foregroundFiles(), [&] {
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(std::chrono::seconds(15));
    ASSERT_TRUE(clock.AwaitTimers(1));  // waiting for the reader
    clock.Advance(std::chrono::seconds(15));
  });
  EXPECT_ERROR(result, "child didn't show up in 15s");
  EXPECT_THAT(capture.Text(), HasSubstr("forcing close of child fd"));
  for (auto& holder : holders) {
    (void)holder->Kill(SIGKILL);
    (void)holder->Wait();
  }
}

TEST_F(Restart, APidFileThatCannotBeWrittenKeepsTheParent) {
  pidfile = dir.Write("plain", "x") + "/tq-warden.pid";
  args = {"tq-warden", "--report-version=3.0.0", "--pidfile=" + pidfile};
  log::ScopedCapture capture;
  auto result = restart(sha, "3.0.0", false, false, foregroundFiles());
  const int pid = childPid(capture);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), HasSubstr(fmt::format("cannot write pidfile for {}: ", pid)));
  EXPECT_THAT(exits, IsEmpty());
  EXPECT_THAT(capture.Text(), HasSubstr("child process exited with signal: killed"));
}

// The replacement keeps the lock at 3 (and the output readers at 4 and 5 in
// the background); a health check runs the new executable as a child first.
TEST_F(Restart, ReplacementInPlace) {
  // The descriptors a replacement keeps, as start-up arranges them (the
  // test's lock file may already be the first file it opened).
  std::vector<provider::file::FilePtr> copies;
  auto at = [&](int fd, int from) -> provider::file::FilePtr {
    int got = ::fcntl(from, F_DUPFD_CLOEXEC, fd);
    if (got < 0) return nullptr;
    copies.push_back(tables.file.NewFromFd(got, "copy"));
    return got == fd ? copies.back() : nullptr;
  };
  // Any open file serves as an output reader: only its number counts.
  const int fd = lock->OsFile();
  HeldFiles held{fd == 3 ? lock : at(3, fd), {at(4, fd), at(5, fd)}};
  const HeldFiles elsewhere{at(10, fd), {}};
  if (!held.lock || !held.output.Stdout || !held.output.Stderr) GTEST_SKIP() << "descriptors 3 to 5 are in use";
  int started = 0;
  provider::ps::Table ps = tables.ps;
  tables.ps.StartProcess = [&](const std::string& path, const std::vector<std::string>& argv,
                               const provider::ps::ProcAttr& attr) {
    ++started;
    return ps.StartProcess(path, argv, attr);
  };

  struct Case {
    const char* name;
    bool healthCheck, foreground;
    std::string version;
    HeldFiles held;
    std::string error;
    std::vector<int> keep;  // empty: no replacement
  } cases[] = {
      {"restarts forbidden", false, true, "3.0.0", held, "exec refused by the test", {0, 1, 2, 3}},
      {"after a health check", true, true, "3.0.0", held, "exec refused by the test", {0, 1, 2, 3}},
      {"after a health check, background", true, false, "3.0.0", held, "exec refused by the test", {0, 1, 2, 3, 4, 5}},
      {"a failed health check", true, true, "4.0.0", held, "wrong version: 3.0.0 expected: 4.0.0", {}},
      {"the lock elsewhere",
       false,
       true,
       "3.0.0",
       elsewhere,
       "can't replace the running program: the lock file is not at descriptor 3",
       {}},
      {"no stderr reader, background",
       false,
       false,
       "3.0.0",
       HeldFiles{held.lock, {held.output.Stdout, nullptr}},
       "can't replace the running program: the stderr reader is not at descriptor 5",
       {}},
  };
  args = {"tq-warden", "--report-version=3.0.0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    cfg.foreground = c.foreground;
    exec.reset();
    started = 0;
    EXPECT_ERROR(restart(sha, c.version, true, c.healthCheck, c.held), c.error);
    EXPECT_THAT(exits, IsEmpty());
    EXPECT_EQ(started, c.healthCheck ? 1 : 0);
    if (c.healthCheck) {
      EXPECT_EQ(capture.Text().find("health check completed successfully") != std::string::npos, !c.keep.empty());
      // The child of the check is gone before the image is replaced.
      EXPECT_THAT(capture.Text(), HasSubstr("child process exited with signal: killed"));
    }
    if (c.keep.empty()) {
      EXPECT_FALSE(exec.has_value());
      continue;
    }
    ASSERT_TRUE(exec.has_value());
    EXPECT_EQ(exec->path, HANDOFF_TEST_CHILD);
    EXPECT_THAT(exec->args, ElementsAre("handoff_test_child", "--report-version=3.0.0"));
    EXPECT_THAT(exec->env, Contains(std::string(kParentVar) + "=" + ParentMarker(::getpid())));
    EXPECT_THAT(exec->env, Contains(std::string("TQ_FOREGROUND=") + (c.foreground ? "true" : "false")));
    EXPECT_THAT(exec->env, Contains("TQ_LOCK_DIR=" + cfg.lockDir));
    EXPECT_EQ(exec->keep, c.keep);
  }
}

}  // namespace
}  // namespace tq::warden::app

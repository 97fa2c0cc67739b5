// Instances with real agents: a test program starts tq-sample-agent with
// the lock file as its descriptor 3. The instance runs on a loop driven by a
// FakeClock, its starts on workers the test runs itself: back-offs pass in
// no time, and only the agents' own ends take real time.

#include "warden/supervisor/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/text.h"
#include "lib/log/capture.h"
#include "testing/fake_clock.h"
#include "testing/manual_executor.h"
#include "testing/recording_events.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "warden/config/options.h"

namespace tq::warden::supervisor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::uint64_t kHost = 7;
constexpr const char* kAgent = "tq-mysql-metrics";

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether somebody holds the lock of `path` (tried on a descriptor of our own).
bool lockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool running(int pid) {
  return testing::ReadFile(fmt::format("/proc/{}/stat", pid)).find(") Z") == std::string::npos && ::kill(pid, 0) == 0;
}

struct testConfig final : config::InstanceConfig {
  std::string AppName() const override { return "tq-warden"; }
  std::string ConfigFiles() const override { return configFiles; }
  std::string LockDir() const override { return lockDir; }
  std::uint64_t LockPollInterval() const override { return lockPollMs; }
  std::string LogDir() const override { return logDir; }

  std::string configFiles = config::kDefaultConfigFiles;
  std::string lockDir, logDir;
  std::uint64_t lockPollMs = 1000;
};

// Starts tq-sample-agent as the agent: argument 0 the agent name, 0 and 1
// the null device, 2 a file of the test, 3 the lock file.
class agentProgram final : public Program {
 public:
  struct RunCall {
    core::TimePoint at;  // on the instance's clock
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    ino_t lockInode = 0;
    int pid = 0;  // 0: the start failed
  };

  agentProgram(core::Clock& clock, Processes& procs, std::string errPath)
      : clock_(clock), procs_(procs), errPath_(std::move(errPath)) {}

  // Extra options of the agent for run i (0-based); a failure instead of a
  // start when it answers "fail".
  std::function<std::vector<std::string>(size_t run)> extra = [](size_t) { return std::vector<std::string>{}; };

  core::Result<ProcessPtr> Run(const std::vector<std::string>& args, provider::env::EnvironPtr env,
                               const provider::file::FilePtr& lockFile) override {
    env->Set("__TQ_SUPERVISOR", "streams:1");
    RunCall call{clock_.Now(), args, {}, 0, 0};
    for (const auto& e : env->Entries()) {
      auto eq = e.find('=');
      call.env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    if (auto st = lockFile->Stat()) call.lockInode = st->st_ino;
    std::vector<std::string> more = extra(calls_.size());
    core::Result<ProcessPtr> started = core::Fail("exec failed as the test asked");
    if (more != std::vector<std::string>{"fail"}) {
      std::vector<std::string> argv{kAgent};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.insert(argv.end(), more.begin(), more.end());
      auto null = files_.Open("/dev/null", O_RDONLY, 0, 0);
      auto err = files_.Open(errPath_, O_WRONLY | O_CREAT | O_APPEND, 0600, 0);
      if (!null || !err) return core::Fail("test program: cannot open the agent's files");
      started = procs_.StartProcess(TQ_SAMPLE_AGENT, argv, {"", env, {*null, *null, *err, lockFile}});
      if (started) call.pid = (*started)->Pid();
    }
    calls_.push_back(std::move(call));
    return started;
  }

  // Read on the test's thread, which also runs the workers' jobs.
  size_t Runs() const { return calls_.size(); }
  const std::vector<RunCall>& Calls() const { return calls_; }
  // Time between consecutive runs.
  std::vector<core::Duration> Gaps() const {
    std::vector<core::Duration> gaps;
    for (size_t i = 1; i < calls_.size(); ++i) gaps.push_back(calls_[i].at - calls_[i - 1].at);
    return gaps;
  }

  // Releases are not the instance's business.
  std::string CDNPath() override { return ""; }
  const std::string& FilePath() const override { return errPath_; }
  void FixCDNPath(const std::string&) override {}
  const std::string& Name() const override { return errPath_; }
  core::Result<bool> NeedsRelease(const ReleaseSpec&) override { return false; }
  core::Result<std::string> Retrieve(const ReleaseSpec&) override { return core::Fail("not in this test"); }
  core::Result<std::unique_ptr<Installation>> Install(const std::string&, const ReleaseSpec&) override {
    return core::Fail("not in this test");
  }
  std::string Sum() override { return ""; }
  std::string Version() override { return ""; }

 private:
  core::Clock& clock_;
  Processes& procs_;
  const std::string errPath_;
  const provider::file::Table files_ = provider::file::Table::Default();
  std::vector<RunCall> calls_;
};

// One instance of tq-mysql-metrics for host 7, its program, loop, clock,
// workers, events and log. The destructor stops the instance's agent.
struct Harness {
  Harness() {
    cfg.lockDir = dir.File("lock");
    cfg.logDir = dir.File("log");
    tables.sys = provider::sys::Table::WithClock(clock);
    tables.sys.Now = [this] { return clock.Now() + skew; };
    tables.env.ReadOs = [this] { return tables.env.Read({"PATH=/usr/bin:/bin", "TQ_LOCK_DIR=/stale"}); };
  }
  ~Harness() {
    if (!inst) return;
    if (auto death = inst->Kill()) {
      EXPECT_TRUE(RunUntil([&] { return death->Fired(); }));
    }
    inst.reset();
  }

  Instance& New(ProcessPtr initial = nullptr) {
    inst = NewInstance(kAgent, kHost, program, std::move(initial), cfg, tables, sender, status::NoStatus(),
                       {*loop, workers});
    return *inst;
  }

  std::string LockPath() const { return LockFilePath(cfg.lockDir, kAgent, kHost); }
  std::string Log() const { return capture.Text(); }
  InstanceState State() const { return inst->State(); }

  // Runs what is ready on the loop and the workers; true when anything ran.
  bool Step() {
    size_t ran = loop->RunReady();
    ran += workers.RunPending();
    ran += loop->RunReady();
    return ran > 0;
  }
  // Steps until `done`, waiting a little real time between steps for the
  // agents to end. Back-offs pass at once: while the instance backs off,
  // the clock moves to the loop's next deadline.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (Step()) {
        if (done()) return true;
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (inst && inst->State() == InstanceState::kBackingOff && loop->NextDeadline()) {
        clock.Set(*loop->NextDeadline());
        continue;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  bool RunToRun(size_t n) {
    return RunUntil([&] { return program->Runs() >= n; });
  }
  // Until the instance runs an agent it started (and that agent runs).
  bool RunToRunning() {
    return RunUntil([&] { return State() == InstanceState::kRunning && inst->Pid().has_value(); });
  }

  // The agent has written its start-up line: its signals are set up.
  bool AgentReady(int pid) {
    return testing::Eventually([&] {
      return testing::ReadFile(dir.File("agent.err")).find(fmt::format("started pid={} ", pid)) != std::string::npos;
    });
  }

  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  testing::TempDir dir{"instance"};
  testing::FakeClock clock;
  std::unique_ptr<rt::Loop> loop = *rt::Loop::Make(clock);
  testing::ManualExecutor workers;
  Processes procs{provider::ps::Table::Default(), *loop};
  testConfig cfg;
  testing::RecordingEvents events;
  rt::Threads threads;
  event::Sender sender{events, clock, threads};
  core::Duration skew{};  // added to the clock's time by the Now slot
  InstanceTables tables{provider::file::Table::Default(), provider::env::Table::Default(),
                        provider::ps::Table::Default(), provider::sys::Table::Default()};
  std::shared_ptr<agentProgram> program = std::make_shared<agentProgram>(clock, procs, dir.File("agent.err"));
  std::shared_ptr<Instance> inst;
};

TEST(Instance, RunsTheAgentWithTheLockAsDescriptorThree) {
  Harness h;
  Instance& inst = h.New();
  EXPECT_FALSE(inst.Managed());
  EXPECT_EQ(h.State(), InstanceState::kStopped);
  inst.Manage();
  EXPECT_EQ(h.State(), InstanceState::kStarting) << "the lock is free: the first start waits for nothing";
  ASSERT_TRUE(h.RunToRunning()) << h.Log();
  ASSERT_EQ(h.program->Runs(), 1u);
  auto call = h.program->Calls().at(0);
  ASSERT_NE(call.pid, 0);
  ASSERT_TRUE(h.AgentReady(call.pid));

  EXPECT_TRUE(inst.Managed());
  EXPECT_EQ(inst.Pid().value_or(-1), call.pid);
  EXPECT_EQ(inst.View()->Pid().value_or(-1), call.pid);
  EXPECT_EQ(inst.Name(), kAgent);
  EXPECT_EQ(inst.HostID(), kHost);
  EXPECT_EQ(call.args, (std::vector<std::string>{"--host-id=7"}));
  EXPECT_EQ(call.env.at("TQ_LOCK_DIR"), h.cfg.lockDir) << "replaces the inherited value";
  EXPECT_EQ(call.env.at("TQ_LOG_DIR"), h.cfg.logDir);
  EXPECT_EQ(call.env.at("PATH"), "/usr/bin:/bin") << "the supervisor's environment";
  EXPECT_THAT(testing::ReadFile(h.dir.File("agent.err")),
              HasSubstr(fmt::format("tq-mysql-metrics: started pid={} host-id=7 config-file=none fd3=open "
                                    "TQ_LOCK_DIR=set TQ_LOG_DIR=set __TQ_SUPERVISOR=set",
                                    call.pid)));

  // The lock file: private directory, mode 0400, held by the agent alone
  // through its descriptor 3.
  struct stat st {};
  ASSERT_EQ(::stat(h.LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  ASSERT_EQ(::stat(h.cfg.lockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(inodeOf(fmt::format("/proc/{}/fd/3", call.pid)), inodeOf(h.LockPath()));
  EXPECT_EQ(call.lockInode, inodeOf(h.LockPath()));
  EXPECT_TRUE(lockHeld(h.LockPath()));
  // The lock file is looked at on the whole seconds while the agent holds it.
  h.clock.Advance(1s);
  (void)h.Step();
  EXPECT_EQ(h.State(), InstanceState::kRunning);

  // Ended from outside, the agent frees the lock and a new one takes it.
  ASSERT_EQ(::kill(call.pid, SIGTERM), 0);
  ASSERT_TRUE(h.RunToRun(2)) << h.Log();
  EXPECT_NE(h.program->Calls().at(1).pid, call.pid);

  const std::string prefix = fmt::format("pid[{}] tq-mysql-metrics(7): ", ::getpid());
  const std::string log = h.Log();
  for (const auto& line : {
           "[DEBUG] " + prefix + "instance manager started",
           "[DEBUG] " + prefix + "trying to lock file " + core::Quote(h.LockPath()),
           "[DEBUG] " + prefix + "acquired lock file " + core::Quote(h.LockPath()),
           "[INFO] " + prefix + fmt::format("started new process {}", call.pid),
           "[INFO] " + prefix + fmt::format("process {} has finished: exit status 0", call.pid),
       }) {
    EXPECT_THAT(log, HasSubstr(line + "\n"));
  }
}

TEST(Instance, RestartsAnAgentThatExitsAtOnceOnTheBackoffSchedule) {
  Harness h;
  h.program->extra = [](size_t) { return std::vector<std::string>{"--exit-at-once=3"}; };
  h.New().Manage();
  // The first start and 21 restarts: the warning goes before the 11th and
  // the 21st.
  ASSERT_TRUE(h.RunToRun(22)) << h.Log();

  std::vector<core::Duration> want{100ms, 250ms, 500ms, 1s, 2s, 4s, 10s, 30s, 60s};
  want.resize(21, 180s);
  EXPECT_EQ(h.program->Gaps(), want);

  const auto& calls = h.program->Calls();
  const auto events = h.events.Events();
  ASSERT_EQ(events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& e = events[i];
    EXPECT_EQ(e.Host, kHost);
    EXPECT_EQ(e.Type, "Restart Loop");
    EXPECT_EQ(e.Level, "warn");
    EXPECT_EQ(e.Message, "tq-mysql-metrics repeatedly exited on its own: exit status 3");
    // Sent when the agent of run 11 (21) had exited, before the wait.
    EXPECT_EQ(e.Start, core::TsFromTime(calls[10 + 10 * i].at));
  }
  EXPECT_THAT(h.Log(), HasSubstr(fmt::format("process {} has finished: exit status 3", calls[0].pid)));
}

TEST(Instance, BackoffStartsOverAfterTwoMinutesOfRunTime) {
  struct Case {
    core::Duration ranFor;
    std::vector<core::Duration> gaps;  // between the five runs
  };
  // Runs 1, 2, 4 and 5 exit at once; run 3 runs for `ranFor`.
  const Case cases[] = {
      {120s, {100ms, 250ms, 120s, 100ms}},
      {119s, {100ms, 250ms, 119s + 500ms, 1s}},
      {10min, {100ms, 250ms, 10min, 100ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::DurationText(c.ranFor));
    Harness h;
    h.program->extra = [](size_t run) {
      return run == 2 ? std::vector<std::string>{} : std::vector<std::string>{"--exit-at-once"};
    };
    h.New().Manage();
    ASSERT_TRUE(h.RunToRun(3)) << h.Log();
    ASSERT_TRUE(h.AgentReady(h.program->Calls().at(2).pid));
    h.clock.Advance(c.ranFor);
    ASSERT_EQ(::kill(h.program->Calls().at(2).pid, SIGTERM), 0);
    ASSERT_TRUE(h.RunToRun(5)) << h.Log();
    EXPECT_EQ(h.program->Gaps(), c.gaps);
  }
}

TEST(Instance, FailedStartsAreRetriedWithTheBackoff) {
  Harness h;
  h.program->extra = [](size_t run) { return run < 2 ? std::vector<std::string>{"fail"} : std::vector<std::string>{}; };
  Instance& inst = h.New();
  inst.Manage();
  ASSERT_TRUE(h.RunToRun(3)) << h.Log();
  EXPECT_THAT(h.program->Gaps(), ElementsAre(100ms, 250ms));
  EXPECT_THAT(h.Log(), HasSubstr("): error starting process: exec failed as the test asked\n"));
  ASSERT_TRUE(h.RunToRunning());
  EXPECT_EQ(*inst.Pid(), h.program->Calls().at(2).pid);
}

TEST(Instance, KillUnmanageAndRestart) {
  Harness h;
  Instance& inst = h.New();
  // Nothing to stop or restart yet.
  auto pid = inst.Pid();
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().Message(), "unmanaged");
  EXPECT_TRUE(pid.error().Is(ErrUnmanaged));
  EXPECT_FALSE(inst.Kill().has_value());
  inst.Restart();
  EXPECT_THAT(h.Log(), Not(HasSubstr("restart")));

  inst.Manage();
  ASSERT_TRUE(h.RunToRunning()) << h.Log();
  const int first = *inst.Pid();
  ASSERT_TRUE(h.AgentReady(first));

  // Unmanaged, the agent keeps running; a restart is only remembered.
  inst.Unmanage();
  EXPECT_EQ(h.State(), InstanceState::kStopped);
  EXPECT_FALSE(inst.Managed());
  EXPECT_FALSE(inst.Pid());
  inst.Restart();
  EXPECT_THAT(h.Log(), HasSubstr("restart scheduled for tq-mysql-metrics(7)"));
  h.clock.Advance(5s);
  (void)h.Step();
  EXPECT_TRUE(running(first));
  EXPECT_TRUE(lockHeld(h.LockPath()));

  // Managed again, the remembered restart stops the agent, and a new one
  // starts after the first back-off.
  inst.Manage();
  EXPECT_THAT(h.Log(), HasSubstr("restart requested for tq-mysql-metrics(7)"));
  ASSERT_TRUE(h.RunToRun(2)) << h.Log();
  ASSERT_TRUE(h.RunToRunning());
  const int second = *inst.Pid();
  ASSERT_NE(second, first);
  ASSERT_TRUE(h.AgentReady(second));
  EXPECT_THAT(h.Log(), HasSubstr(fmt::format("process {} has finished: exit status 0", first)));

  // A restart while managed does the same at once.
  inst.Restart();
  ASSERT_TRUE(h.RunToRun(3)) << h.Log();
  EXPECT_THAT(h.program->Gaps(), ElementsAre(5s + 100ms, 250ms));
  ASSERT_TRUE(h.RunToRunning());
  const int third = *inst.Pid();
  ASSERT_TRUE(h.AgentReady(third));
  EXPECT_EQ(testing::CountOf(h.Log(), "instance manager started"), 2u);

  // Kill: unmanaged, the agent stopped, the lock free.
  auto death = inst.Kill();
  ASSERT_TRUE(death.has_value());
  EXPECT_EQ(h.State(), InstanceState::kStopped);
  ASSERT_TRUE(h.RunUntil([&] { return death->Fired(); }));
  EXPECT_FALSE(inst.Managed());
  EXPECT_FALSE(inst.Pid());
  EXPECT_THAT(h.Log(),
              HasSubstr("[INFO] pid[" + std::to_string(::getpid()) + "] stop requested for tq-mysql-metrics(7)"));
  EXPECT_EQ(testing::CountOf(h.Log(), "instance manager finished"), 2u) << h.Log();
  EXPECT_FALSE(lockHeld(h.LockPath()));
  EXPECT_FALSE(running(third));
  EXPECT_EQ(h.program->Runs(), 3u);

  // Managed once more: the restart count starts at 0.
  inst.Manage();
  ASSERT_TRUE(h.RunToRun(4)) << h.Log();
  EXPECT_EQ(testing::CountOf(h.Log(), "restart requested for"), 2u) << "the remembered restart was carried out once";
  EXPECT_THAT(h.program->Gaps(), ElementsAre(5s + 100ms, 250ms, 100ms));
}

TEST(Instance, RestartStopsTheAgentUnlessItStartedAfterTheRequest) {
  struct Case {
    const char* name;
    core::Duration skew;  // of the time the request reads
    bool restarted;
    std::string logged;
  };
  const Case cases[] = {
      {"asked after the start", {}, true, "restart requested for tq-mysql-metrics(7)"},
      {"asked before the last start", -1ms, false, "restart request for tq-mysql-metrics(7) already honored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Instance& inst = h.New();
    inst.Manage();
    ASSERT_TRUE(h.RunToRunning());
    const int pid = *inst.Pid();
    ASSERT_TRUE(h.AgentReady(pid));
    h.skew = c.skew;
    inst.Restart();
    h.skew = core::Duration::zero();
    EXPECT_THAT(h.Log(), HasSubstr("[DEBUG] pid[" + std::to_string(::getpid()) + "] " + c.logged + "\n"));
    if (c.restarted) {
      ASSERT_TRUE(h.RunToRun(2)) << h.Log();
      EXPECT_THAT(h.Log(), HasSubstr(fmt::format("process {} has finished: exit status 0", pid)));
    } else {
      EXPECT_THAT(h.Log(), Not(HasSubstr("killing process")));
      EXPECT_TRUE(running(pid));
    }
  }
}

// Stopped and dropped while its agent is being started (the supervisor
// removed the instance): the agent, once started, is stopped too, not left
// behind unmanaged.
TEST(Instance, AnInstanceDroppedWhileItsAgentStartsStopsThatAgent) {
  Harness h;
  h.New().Manage();
  ASSERT_EQ(h.State(), InstanceState::kStarting);
  auto gone = h.inst->Kill();
  ASSERT_TRUE(gone.has_value());
  h.inst.reset();
  ASSERT_EQ(h.workers.RunPending(), 1u);
  ASSERT_EQ(h.program->Runs(), 1u);
  const int pid = h.program->Calls().at(0).pid;
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(h.RunUntil([&] { return gone->Fired(); })) << h.Log();
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(lockHeld(h.LockPath()));
}

TEST(Instance, AnAgentThatEndsWhileUnmanagedIsReapedAndNotReplaced) {
  Harness h;
  h.cfg.lockPollMs = 10;
  Instance& inst = h.New();
  inst.Manage();
  ASSERT_TRUE(h.RunToRunning());
  const int pid = *inst.Pid();
  ASSERT_TRUE(h.AgentReady(pid));
  inst.Unmanage();
  // A change of the lock file is nobody's business while unmanaged.
  ASSERT_EQ(::unlink(h.LockPath().c_str()), 0);
  for (int i = 0; i < 10; ++i) {
    h.clock.Advance(10ms);
    (void)h.Step();
  }
  EXPECT_TRUE(running(pid));
  EXPECT_THAT(h.Log(), Not(HasSubstr("killing process")));

  // Its end: reaped at once (no zombie while, say, a handover waits), and
  // nothing started.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(h.RunUntil([&] { return testing::ReadFile(fmt::format("/proc/{}/stat", pid)).empty(); })) << h.Log();
  EXPECT_EQ(h.State(), InstanceState::kStopped);
  EXPECT_EQ(h.program->Runs(), 1u);
  EXPECT_FALSE(lockHeld(h.LockPath()));

  // Managed again: a new agent at once, on a new lock file.
  inst.Manage();
  ASSERT_TRUE(h.RunToRunning());
  EXPECT_THAT(h.Log(), HasSubstr(fmt::format("process {} has finished: exit status 0", pid)));
  EXPECT_EQ(h.program->Calls().at(1).lockInode, inodeOf(h.LockPath()));
}

TEST(Instance, ADeletedOrReplacedLockFileRestartsTheAgentOnTheNewOne) {
  struct Case {
    const char* name;
    std::uint64_t pollMs;
    std::function<void(const testing::TempDir& dir, const std::string& path)> change;
  };
  const Case cases[] = {
      // A second name keeps the old file's inode from being used again at once.
      {"deleted, seen on the whole second", 1000,
       [](const testing::TempDir& dir, const std::string& path) {
         ASSERT_EQ(::link(path.c_str(), dir.File("old-lock").c_str()), 0);
         ASSERT_EQ(::unlink(path.c_str()), 0);
       }},
      {"replaced, seen within 10ms", 10,
       [](const testing::TempDir& dir, const std::string& path) {
         const std::string other = dir.Write("other-lock", "");
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.cfg.lockPollMs = c.pollMs;
    Instance& inst = h.New();
    inst.Manage();
    ASSERT_TRUE(h.RunToRunning());
    const auto first = h.program->Calls().at(0);
    ASSERT_TRUE(h.AgentReady(first.pid));
    c.change(h.dir, h.LockPath());
    h.clock.Advance(std::chrono::milliseconds(c.pollMs) - 1ms);
    (void)h.Step();
    EXPECT_EQ(h.State(), InstanceState::kRunning) << "not looked at before the poll";
    h.clock.Advance(1ms);
    (void)h.Step();

    ASSERT_TRUE(h.RunToRun(2)) << h.Log();
    const auto second = h.program->Calls().at(1);
    EXPECT_THAT(h.Log(), HasSubstr("): change detected on lock file " + core::Quote(h.LockPath()) + "\n"));
    EXPECT_THAT(h.Log(), HasSubstr(fmt::format("process {} has finished: exit status 0", first.pid)));
    EXPECT_NE(second.lockInode, first.lockInode);
    EXPECT_EQ(second.lockInode, inodeOf(h.LockPath()));
    EXPECT_EQ(inodeOf(fmt::format("/proc/{}/fd/3", second.pid)), second.lockInode);
    EXPECT_EQ(h.program->Gaps(), std::vector<core::Duration>{std::chrono::milliseconds(c.pollMs) + 100ms})
        << "the stopped agent ran for less than two minutes";
  }
}

TEST(Instance, AnAdoptedAgentIsKeptUntilItEnds) {
  Harness h;
  // An agent left by an earlier supervisor, holding the lock.
  auto files = provider::file::Table::Default();
  ASSERT_TRUE(files.PrivateDir(h.cfg.lockDir, 0700));
  auto lockFile = files.Open(h.LockPath(), O_RDONLY | O_CREAT, 0400, 0);
  ASSERT_TRUE(lockFile);
  ASSERT_TRUE((*lockFile)->Lock(nullptr, 0));
  auto null = files.Open("/dev/null", O_RDONLY, 0, 0);
  ASSERT_TRUE(null);
  auto err = files.Open(h.dir.File("agent.err"), O_WRONLY | O_CREAT | O_APPEND, 0600, 0);
  ASSERT_TRUE(err);
  auto adopted =
      h.procs.StartProcess(TQ_SAMPLE_AGENT, {kAgent, "--host-id=7"}, {"", nullptr, {*null, *null, *err, *lockFile}});
  ASSERT_TRUE(adopted) << adopted.error().Message();
  (void)(*lockFile)->Close();
  const int pid = (*adopted)->Pid();
  ASSERT_TRUE(h.AgentReady(pid));

  Instance& inst = h.New(*adopted);
  EXPECT_FALSE(inst.Pid()) << "unmanaged";
  inst.Manage();
  EXPECT_EQ(h.State(), InstanceState::kAdopted);
  EXPECT_EQ(inst.Pid().value_or(-1), pid);
  for (int i = 0; i < 3; ++i) {
    h.clock.Advance(1s);
    (void)h.Step();
  }
  EXPECT_EQ(h.State(), InstanceState::kAdopted) << "the lock is tried on every tick, and held";
  EXPECT_EQ(h.program->Runs(), 0u);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(h.RunToRun(1)) << h.Log();
  EXPECT_EQ(h.program->Calls().at(0).at, h.clock.Now()) << "the first start of an instance waits for nothing";
  EXPECT_THAT(h.Log(), HasSubstr(fmt::format("process {} has finished: exit status 0", pid)));
}

TEST(AgentArguments, HostIdAndTheConfigurationFilesThatExist) {
  testing::TempDir dir("agent-args");
  const std::string d = dir.Path();
  dir.Write("tq-mysql-metrics.conf", "{}");
  dir.Write("global.conf", "{}");
  dir.Write("tq-mysql-metrics/tq-mysql-metrics.json", "{}");
  struct Case {
    std::string configFiles;
    std::uint64_t host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {config::kDefaultConfigFiles, 7, {"--host-id=7"}},
      {config::kDefaultConfigFiles, 18446744073709551615u, {"--host-id=18446744073709551615"}},
      {d + "/tq-warden.conf," + d + "/global.conf",
       7,
       {"--host-id=7", "--config-file=" + d + "/tq-mysql-metrics.conf," + d + "/global.conf"}},
      {d + "/missing.conf," + d + "/tq-warden.conf",
       7,
       {"--host-id=7", "--config-file=" + d + "/tq-mysql-metrics.conf"}},
      {d + "/tq-warden/tq-warden.json",
       7,
       {"--host-id=7", "--config-file=" + d + "/tq-mysql-metrics/tq-mysql-metrics.json"}},
      {d + "/missing.conf,," + d + "/tq-warden.json", 7, {"--host-id=7"}},
      {"", 7, {"--host-id=7"}},
  };
  const auto files = provider::file::Table::Default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configFiles);
    testConfig cfg;
    cfg.configFiles = c.configFiles;
    EXPECT_EQ(AgentArguments(kAgent, c.host, cfg, files), c.want);
  }
}

TEST(LockFilePath, NameAndHostInTheLockDirectory) {
  EXPECT_EQ(LockFilePath("/var/lock/quillfern", "tq-os-metrics", 12), "/var/lock/quillfern/tq-os-metrics_12");
  EXPECT_EQ(LockFilePath("/var/lock/quillfern/", "tq-os-metrics", 12), "/var/lock/quillfern/tq-os-metrics_12");
  EXPECT_EQ(LockFilePath("/", "tq-os-metrics", 0), "/tq-os-metrics_0");
}

}  // namespace
}  // namespace tq::warden::supervisor

// The escalating stop of supervisor processes, on a FakeClock: real agents
// (children and found ones) that honour or ignore SIGTERM, and a scripted
// provider process for the failures of each step.

#include "warden/supervisor/process.h"

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "testing/fake_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq::warden::supervisor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace ps = provider::ps;

// Long enough for a real process to react, short enough for a test.

// An agent started through the provider's table with its standard error in
// a file; it has set up its signals once its start-up line is there.
struct RealAgent {
  RealAgent(const testing::TempDir& dir, const ps::Table& table, bool ignoreTerm) {
    auto files = provider::file::Table::Default();
    auto null = files.Open("/dev/null", O_RDONLY, 0, 0);
    auto err = files.Open(dir.File("agent.err"), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0);
    EXPECT_TRUE(null && err);
    std::vector<std::string> args{"tq-sample-agent", "--host-id=1"};
    if (ignoreTerm) args.push_back("--ignore-term");
    auto started = table.StartProcess(TQ_SAMPLE_AGENT, args, {"", nullptr, {*null, *null, *err}});
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (started) proc = *started;
    errPath = dir.File("agent.err");
    EXPECT_TRUE(testing::Eventually([&] { return testing::ReadFile(errPath).find("started") != std::string::npos; }));
  }
  // Leaves nothing running whatever the test did.
  ~RealAgent() {
    if (proc) {
      (void)proc->Kill(SIGKILL);
      (void)proc->Wait();
    }
  }
  ps::ProcessPtr proc;
  std::string errPath;
};

TEST(ProcessKill, EscalatesOnTheClock) {
  struct Case {
    const char* name;
    bool child;
    bool ignoreTerm;
    std::vector<std::string> want;  // {pid} stands for the agent's pid
    std::vector<std::string> never;
  };
  const Case cases[] = {
      {"child that honours SIGTERM",
       true,
       false,
       {"killing process {pid} (" TQ_SAMPLE_AGENT ") from ", "process {pid} exited with exit status 0"},
       {"SIGKILL", "polling"}},
      {"child that ignores SIGTERM",
       true,
       true,
       {"process {pid} still alive; sending SIGKILL", "(kill) process {pid} was killed",
        "process {pid} exited with signal: killed"},
       {"polling"}},
      {"found process that honours SIGTERM",
       false,
       false,
       {"polling process {pid}", "(interval) polling process {pid}"},
       {"SIGKILL", "exited with"}},
      {"found process that ignores SIGTERM",
       false,
       true,
       {"polling process {pid}", "process {pid} still alive; sending SIGKILL", "(kill) process {pid} was killed",
        "(killed) polling process {pid}"},
       {"(interval)", "exited with"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
    testing::TempDir dir("process-kill");
    testing::FakeClock clock;
    const auto table = ps::Table::Default();
    Processes procs(table, clock);
    RealAgent agent(dir, table, c.ignoreTerm);
    ASSERT_TRUE(agent.proc);
    const int pid = agent.proc->Pid();

    ProcessPtr proc;
    std::thread reaper;  // a found process is somebody else's child: here, the test's
    if (c.child) {
      proc = NewProcess(agent.proc, true, kPollInterval, clock);
    } else {
      // Polled every 10 s: within the kill delay only the killer's timer fires.
      auto found = procs.FindProcess(pid, c.ignoreTerm ? std::chrono::seconds(10) : kPollInterval);
      ASSERT_TRUE(found) << found.error().Message();
      proc = *found;
      reaper = std::thread([p = agent.proc] { (void)p->Wait(); });
    }

    core::Notification death = proc->Kill();
    core::Notification again = proc->Kill();
    const size_t timers = c.child ? 1 : 2;  // the killer's, and the poller's
    if (c.ignoreTerm) {
      ASSERT_TRUE(clock.AwaitTimers(timers));
      clock.Advance(kKillDelay - 1ms);
      EXPECT_EQ(clock.PendingTimers(), timers) << "nothing fired before the kill delay";
      EXPECT_FALSE(death.Fired());
      EXPECT_TRUE(proc->IsAlive());
      clock.Advance(1ms);
    } else if (!c.child) {
      // Polls until the process is seen gone; it goes long before the delay.
      EXPECT_TRUE(testing::Eventually([&] {
        if (death.Fired()) return true;
        if (clock.PendingTimers() >= timers) clock.Advance(kPollInterval);
        return false;
      }));
      EXPECT_LT(clock.Now() - core::TimePoint(std::chrono::seconds(1'700'000'000)), kKillDelay);
    }
    EXPECT_TRUE(testing::FiredWithin(death));
    EXPECT_TRUE(again.Fired()) << "every Kill returns the same signal";
    if (reaper.joinable()) reaper.join();

    const std::string text = capture.Text();
    EXPECT_EQ(testing::CountOf(text, fmt::format("killing process {} ", pid)), 1u) << text;
    for (const auto& w : c.want) EXPECT_THAT(text, HasSubstr(fmt::format(fmt::runtime(w), fmt::arg("pid", pid))));
    for (const auto& n : c.never) EXPECT_THAT(text, Not(HasSubstr(n)));
  }
}

// A provider process whose every answer the test chooses.
class scriptedProcess final : public ps::Process {
 public:
  explicit scriptedProcess(int pid) : pid_(pid) {}

  core::Status term = core::Ok();  // the answer to SIGTERM
  core::Status kill = core::Ok();  // the answer to SIGKILL
  core::Result<ps::ProcessStatePtr> wait = core::Fail(core::Error::FromErrno("wait", ECHILD));
  std::atomic<bool> alive{true};
  std::atomic<int> kills{0};

  const std::vector<std::string>& Args() const override { return args_; }
  std::string BaseName() const override { return "tq-os-metrics"; }
  bool IsAlive() override { return alive; }
  core::Status Kill(ps::Signal sig) override {
    ++kills;
    return sig == SIGTERM ? term : kill;
  }
  const std::string& Name() const override { return name_; }
  int PPid() const override { return 0; }
  int Pid() const override { return pid_; }
  core::Result<digest::Bytes> Sum(digest::Hash&) override { return core::Fail("no digest"); }
  std::string TCPBindings(int, bool) override { return ""; }
  core::Result<ps::ProcessStatePtr> Wait() override { return wait; }
  std::string String() const override { return "tq-os-metrics:42"; }

 private:
  int pid_;
  std::vector<std::string> args_{"tq-os-metrics"};
  std::string name_ = "/opt/quillfern/tq-os-metrics";
};

class exitedState final : public ps::ProcessState {
 public:
  bool Exited() const override { return true; }
  std::string String() const override { return "exit status 1"; }
  bool Success() const override { return false; }
  int Sys() const override { return 1 << 8; }
};

core::Status failWith(int err) { return core::Fail(core::Error(std::strerror(err), err)); }

TEST(ProcessKill, ReportsEachFailure) {
  struct Case {
    const char* name;
    bool child;
    core::Status term;
    core::Status kill;
    core::Result<ps::ProcessStatePtr> wait;
    bool advanceToKill;  // the stop needs the kill delay to pass
    std::vector<std::string> want;
    std::vector<std::string> never;
  };
  const auto exited = ps::ProcessStatePtr(std::make_shared<exitedState>());
  const auto echild = core::Result<ps::ProcessStatePtr>(core::Fail(core::Error::FromErrno("wait", ECHILD)));
  const auto einval = core::Result<ps::ProcessStatePtr>(core::Fail(core::Error::FromErrno("wait", EINVAL)));
  const Case cases[] = {
      {"child gone before SIGTERM",
       true,
       failWith(ESRCH),
       core::Ok(),
       exited,
       false,
       {"[DEBUG] pid[", "(term) process 42 not found", "(term) process 42 exited with exit status 1"},
       {"polling", "SIGKILL"}},
      {"child reaped already",
       true,
       core::Fail(ps::ErrProcessDone),
       core::Ok(),
       exited,
       false,
       {"(term) process 42 not found", "(term) process 42 exited with exit status 1"},
       {"[WARN]"}},
      {"child whose wait fails",
       true,
       failWith(ESRCH),
       core::Ok(),
       einval,
       false,
       {"[WARN] pid[", "(term) wait failed for process 42: wait: Invalid argument"},
       {"exited with"}},
      {"found process gone before SIGTERM",
       false,
       failWith(ESRCH),
       core::Ok(),
       echild,
       false,
       {"(term) process 42 not found"},
       {"wait", "[WARN]"}},
      {"SIGTERM refused",
       false,
       failWith(EPERM),
       core::Ok(),
       echild,
       false,
       {"[WARN] pid[", "(term) failed to terminate process 42: Operation not permitted"},
       {"polling"}},
      {"SIGKILL refused",
       false,
       core::Ok(),
       failWith(EPERM),
       echild,
       true,
       {"process 42 still alive; sending SIGKILL", "(kill) failed to kill process 42: Operation not permitted",
        "(killed) polling process 42"},
       {"was killed"}},
      {"gone before SIGKILL",
       false,
       core::Ok(),
       failWith(ESRCH),
       echild,
       true,
       {"(kill) process 42 not found", "(killed) polling process 42"},
       {"[WARN]"}},
      {"child whose wait fails after SIGTERM",
       true,
       core::Ok(),
       core::Ok(),
       einval,
       false,
       {"[WARN] pid[", "wait failed for process 42: wait: Invalid argument"},
       {"SIGKILL", "(term)"}},
      {"child that is not ours after all",
       true,
       core::Ok(),
       core::Ok(),
       echild,
       false,
       {"killing process 42 (/opt/quillfern/tq-os-metrics) from "},
       {"wait failed", "exited with", "SIGKILL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
    testing::FakeClock clock;
    auto fake = std::make_shared<scriptedProcess>(42);
    fake->term = c.term;
    fake->kill = c.kill;
    fake->wait = c.wait;
    ProcessPtr proc = NewProcess(fake, c.child, std::chrono::seconds(10), clock);

    core::Notification death = proc->Kill();
    if (c.advanceToKill) {
      ASSERT_TRUE(clock.AwaitTimers(2));
      EXPECT_FALSE(death.Fired());
      clock.Advance(kKillDelay);
    }
    EXPECT_TRUE(testing::FiredWithin(death));
    EXPECT_EQ(fake->kills.load(), c.advanceToKill ? 2 : 1);
    const std::string text = capture.Text();
    for (const auto& w : c.want) EXPECT_THAT(text, HasSubstr(w));
    for (const auto& n : c.never) EXPECT_THAT(text, Not(HasSubstr(n)));
  }
}

TEST(Processes, FoundProcessesArePolledAtTheirInterval) {
  struct Case {
    const char* name;
    std::function<ProcessPtr(const Processes&)> find;
    core::Duration interval;
  };
  const Case cases[] = {
      {"FindProcess with no interval", [](const Processes& p) { return *p.FindProcess(42, core::Duration::zero()); },
       kPollInterval},
      {"FindProcess with 50ms", [](const Processes& p) { return *p.FindProcess(42, 50ms); }, 50ms},
      {"FindProcsByName",
       [](const Processes& p) {
         auto found = p.FindProcsByName(ps::kMatchFallback | ps::kMatchFullPath, {"/opt/quillfern/tq-os-metrics"});
         EXPECT_EQ(found.size(), 1u);
         return found.at(0);
       },
       kPollInterval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
    testing::FakeClock clock;
    auto fake = std::make_shared<scriptedProcess>(42);
    ps::Table table;
    table.FindProcess = [fake](int pid) -> core::Result<ps::ProcessPtr> {
      if (pid != 42) return core::Fail("no such process");
      return ps::ProcessPtr(fake);
    };
    table.FindProcsByName = [fake](int, const std::vector<std::string>&) { return std::vector<ps::ProcessPtr>{fake}; };
    Processes procs(table, clock);
    ProcessPtr proc = c.find(procs);
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->Pid(), 42);
    EXPECT_EQ(proc->BaseName(), "tq-os-metrics");

    core::Notification death = proc->Kill();
    ASSERT_TRUE(clock.AwaitTimers(2));  // the killer's and the first poll's
    fake->alive = false;
    clock.Advance(c.interval - 1ms);
    EXPECT_EQ(clock.PendingTimers(), 2u) << "no poll before the interval";
    clock.Advance(1ms);
    EXPECT_TRUE(testing::FiredWithin(death));
    EXPECT_THAT(capture.Text(), HasSubstr("(interval) polling process 42"));
    EXPECT_EQ(fake->kills.load(), 1) << "no SIGKILL";
  }
}

TEST(Processes, StartedProcessesAreChildren) {
  log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
  testing::TempDir dir("process-start");
  testing::FakeClock clock;
  Processes procs(ps::Table::Default(), clock);
  auto started = procs.StartProcess(TQ_SAMPLE_AGENT, {"tq-mysql-metrics", "--host-id=3", "--exit-at-once=4"}, {});
  ASSERT_TRUE(started) << started.error().Message();
  ProcessPtr proc = *started;
  EXPECT_EQ(proc->Name(), TQ_SAMPLE_AGENT);
  EXPECT_EQ(proc->BaseName(), "tq-sample-agent");
  EXPECT_EQ(proc->Args(), (std::vector<std::string>{"tq-mysql-metrics", "--host-id=3", "--exit-at-once=4"}));
  auto state = proc->Wait();
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ((*state)->String(), "exit status 4");
  // Reaped: the stop finds nothing to signal and reports the cached state.
  EXPECT_TRUE(proc->Kill().Fired());
  EXPECT_THAT(capture.Text(), HasSubstr(fmt::format("(term) process {} exited with exit status 4", proc->Pid())));
}

}  // namespace
}  // namespace tq::warden::supervisor

// The supervisor's processes on a loop driven by a FakeClock: real agents
// (children and found ones) that honour or ignore SIGTERM, watched through
// their pidfds; and scripted provider processes whose end the test makes
// known itself (an eventfd stands for the pidfd), for the failures of each
// step.

#include "warden/supervisor/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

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

// A loop on a fake clock.
struct onLoop {
  testing::FakeClock clock;
  // Built from the clock above, so the order of the two members matters: the clock is initialised
  // first and destroyed last.
  std::unique_ptr<rt::Loop> loop = *rt::Loop::Make(clock);
  // Runs the loop until `done` holds: a real process takes real time to
  // end, so this waits (a few seconds at most) while the clock stands.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Each try makes one pass over what is ready and then asks `done`, so callbacks run by that
    // pass already count. The fake clock is not moved here: a timer that is not yet due stays
    // pending however long the wait takes.
    return testing::Eventually(
        [&] {
          (void)loop->RunReady();
          return done();
        },
        limit);
  }
};

// An agent started through the provider's table with its standard error in
// a file; it has set up its signals once its start-up line is there.
struct RealAgent {
  // Checks with EXPECT, as gtest's ASSERT macros cannot be used in a constructor. `proc` stays
  // null when the start failed, so a test has to look at it before going on.
  RealAgent(const testing::TempDir& dir, const ps::Table& table, bool ignoreTerm) {
    auto files = provider::file::Table::Default();
    auto null = files.Open("/dev/null", O_RDONLY, 0, 0);
    auto err = files.Open(dir.File("agent.err"), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0);
    EXPECT_TRUE(null && err);
    std::vector<std::string> args{"tq-sample-agent", "--host-id=1"};
    if (ignoreTerm) args.push_back("--ignore-term");
    // Standard input and output go to /dev/null, standard error to the file that the wait below
    // reads.
    auto started = table.StartProcess(TQ_SAMPLE_AGENT, args, {"", nullptr, {*null, *null, *err}});
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (started) proc = *started;
    errPath = dir.File("agent.err");
    // A SIGTERM that arrived before the agent had set up its signals would end even one started
    // with --ignore-term, and there would be no escalation to see.
    EXPECT_TRUE(testing::Eventually([&] { return testing::ReadFile(errPath).find("started") != std::string::npos; }));
  }
  // Leaves nothing running whatever the test did.
  ~RealAgent() {
    // Both results are dropped, as the process may have ended and been reaped through this same
    // record in the child cases. In the found cases this Wait is what collects the zombie, since
    // ended() waits only for children.
    if (proc) {
      (void)proc->Kill(SIGKILL);
      (void)proc->Wait();
    }
  }
  ps::ProcessPtr proc;
  std::string errPath;
};

// Crosses child or found with SIGTERM honoured or ignored, on real processes. The end arrives in
// real time through the pidfd, while the six seconds before SIGKILL pass only when the test
// advances the clock.
TEST(ProcessKill, EscalatesOnTheLoopsClock) {
  struct Case {
    const char* name;
    bool child;
    bool ignoreTerm;
    std::vector<std::string> want;  // {pid} stands for the agent's pid
    // Searched for as written: unlike in `want`, a {pid} would not be filled in here.
    std::vector<std::string> never;
  };
  // The exit text depends on whose child it is: ended() calls Wait only for a child, so a killed
  // child reads "signal: killed" while a killed found process still reads "unknown".
  const Case cases[] = {
      {"child that honours SIGTERM",
       true,
       false,
       {"killing process {pid} (" TQ_SAMPLE_AGENT ") from ", "process {pid} exited with exit status 0"},
       {"SIGKILL"}},
      {"child that ignores SIGTERM",
       true,
       true,
       {"process {pid} still alive; sending SIGKILL", "(kill) process {pid} was killed",
        "process {pid} exited with signal: killed"},
       {}},
      {"found process that honours SIGTERM", false, false, {"process {pid} exited with unknown"}, {"SIGKILL"}},
      {"found process that ignores SIGTERM",
       false,
       true,
       {"process {pid} still alive; sending SIGKILL", "(kill) process {pid} was killed",
        "process {pid} exited with unknown"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Debug level is needed: most of the expected lines are debug ones, and Kill asks log::Enabled
    // before it writes the "killing process" line.
    log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
    testing::TempDir dir("process-kill");
    onLoop l;
    const auto table = ps::Table::Default();
    RealAgent agent(dir, table, c.ignoreTerm);
    ASSERT_TRUE(agent.proc);
    const int pid = agent.proc->Pid();

    ps::Table wrapped = table;
    // Hands out the agent that already runs, so that StartProcess wraps it as a child without
    // starting a second one; the arguments are ignored. FindProcess stays the default table's own.
    wrapped.StartProcess = [&agent](const std::string&, const std::vector<std::string>&, const ProcAttr&) {
      return core::Result<ps::ProcessPtr>(agent.proc);
    };
    // Declared after the loop and the agent and so destroyed before them: it keeps a reference to
    // the loop and must not outlive it.
    Processes procs(wrapped, *l.loop);
    // A found process is somebody else's child: here, the test's, reaped by
    // RealAgent.
    auto made = c.child ? procs.StartProcess("", {}, {}) : procs.FindProcess(pid);
    ASSERT_TRUE(made) << made.error().Message();
    ProcessPtr proc = *made;

    core::Notification death = proc->Kill();
    // Finds the notification made by the first call and returns it before logging or signalling
    // anything, which is why "killing process" is counted once below.
    core::Notification again = proc->Kill();
    if (c.ignoreTerm) {
      // Give the agent every chance to end on SIGTERM: it does not.
      ASSERT_FALSE(l.RunUntil([&] { return death.Fired(); }, 300ms));
      // The 300 ms just waited were real time and do not count on the loop's clock. This brings it
      // to 5999 ms after Kill, one short of the 6000 at which the timer is due.
      l.clock.Advance(kKillDelay - 1ms);
      (void)l.loop->RunReady();
      EXPECT_FALSE(death.Fired());
      EXPECT_TRUE(proc->IsAlive());
      // Now exactly 6000 ms: the timer is due, and the next pass, made by RunUntil below, sends
      // SIGKILL.
      l.clock.Advance(1ms);
    }
    EXPECT_TRUE(l.RunUntil([&] { return death.Fired(); }));
    EXPECT_TRUE(again.Fired()) << "every Kill returns the same signal";
    EXPECT_TRUE(proc->Exited());
    // ended() erases the entry before it fires the notification, so a fired death means the watch
    // and its kill timer are gone too.
    EXPECT_EQ(procs.Watched(), 0u);

    const std::string text = capture.Text();
    // The space after the pid keeps a longer number with the same first digits from matching.
    EXPECT_EQ(testing::CountOf(text, fmt::format("killing process {} ", pid)), 1u) << text;
    // fmt::runtime is needed because the pattern is not a compile-time constant. With pid 1234,
    // "process {pid} exited with unknown" becomes "process 1234 exited with unknown".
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
  // ECHILD is what ended() passes over without a warning, leaving the exit text at "unknown".
  core::Result<ps::ProcessStatePtr> wait = core::Fail(core::Error::FromErrno("wait", ECHILD));
  std::atomic<bool> alive{true};
  std::atomic<int> kills{0};

  const std::vector<std::string>& Args() const override { return args_; }
  std::string BaseName() const override { return "tq-os-metrics"; }
  bool IsAlive() override { return alive; }
  core::Status Kill(ps::Signal sig) override {
    // Counted before the answer is chosen, so a refused signal counts as well.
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

// String() is the part that ended() copies into the exit text. Sys() gives the matching wait
// status, with exit code 1 in the second byte: 1 << 8 is 256.
class exitedState final : public ps::ProcessState {
 public:
  bool Exited() const override { return true; }
  std::string String() const override { return "exit status 1"; }
  bool Success() const override { return false; }
  int Sys() const override { return 1 << 8; }
};

// Carries the errno itself, as notFound() tests for ESRCH by number; the text has no prefix, so
// EPERM is logged as "Operation not permitted".
core::Status failWith(int err) { return core::Fail(core::Error(std::strerror(err), err)); }

// Exit descriptors the test makes readable: one eventfd per pid.
struct exitEvents {
  std::map<int, int> fds;  // pid -> the test's end
  ~exitEvents() {
    for (auto& [pid, fd] : fds) ::close(fd);
  }
  // The returned function keeps a pointer to this object, which must therefore outlive the
  // `Processes` it is given to.
  ExitFdFunc Func() {
    return [this](int pid) -> core::Result<core::UniqueFd> {
      const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      // The duplicate shares the counter with the descriptor handed out, so a write here makes
      // that one readable. `Processes` owns and closes the other, and this one stays valid after
      // that.
      fds[pid] = ::dup(fd);
      return core::UniqueFd(fd);
    };
  }
  void Ended(int pid) {
    const std::uint64_t one = 1;
    // An eventfd takes writes of eight bytes; adding 1 makes its counter non-zero and so the
    // descriptor readable.
    ASSERT_EQ(::write(fds.at(pid), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
};

TEST(ProcessKill, ReportsEachFailure) {
  struct Case {
    const char* name;
    bool child;
    core::Status term;
    core::Status kill;
    core::Result<ps::ProcessStatePtr> wait;
    bool endsBeforeKill;  // the process has ended (and been seen to) before the stop
    bool advanceToKill;   // the stop needs the kill delay to pass
    bool firesAtOnce;     // nobody will ever hear of its end: said gone at once
    std::vector<std::string> want;
    std::vector<std::string> never;
  };
  const auto exited = ps::ProcessStatePtr(std::make_shared<exitedState>());
  const auto echild = core::Result<ps::ProcessStatePtr>(core::Fail(core::Error::FromErrno("wait", ECHILD)));
  const auto einval = core::Result<ps::ProcessStatePtr>(core::Fail(core::Error::FromErrno("wait", EINVAL)));
  // Kill fires at once in two situations: the end was already seen, or SIGTERM failed with
  // something other than "not found". ESRCH and ErrProcessDone both count as not found, and the
  // stop then still waits for the descriptor, so that a child is reaped and its exit text known.
  const Case cases[] = {
      {"child gone before SIGTERM",
       true,
       failWith(ESRCH),
       core::Ok(),
       exited,
       false,
       false,
       false,
       {"[DEBUG] pid[", "(term) process 42 not found", "process 42 exited with exit status 1"},
       {"SIGKILL", "[WARN]"}},
      {"child reaped already",
       true,
       core::Fail(ps::ErrProcessDone),
       core::Ok(),
       exited,
       false,
       false,
       false,
       {"(term) process 42 not found", "process 42 exited with exit status 1"},
       {"[WARN]"}},
      {"child seen ended before the stop",
       true,
       core::Ok(),
       core::Ok(),
       exited,
       true,
       false,
       true,
       {"(term) process 42 exited with exit status 1"},
       {"[WARN]", "SIGKILL"}},
      {"child whose wait fails",
       true,
       core::Ok(),
       core::Ok(),
       einval,
       false,
       false,
       false,
       {"[WARN] pid[", "wait failed for process 42: wait: Invalid argument", "process 42 exited with unknown"},
       {"SIGKILL"}},
      {"child that is not ours after all",
       true,
       core::Ok(),
       core::Ok(),
       echild,
       false,
       false,
       false,
       {"killing process 42 (/opt/quillfern/tq-os-metrics) from ", "process 42 exited with unknown"},
       {"wait failed", "SIGKILL"}},
      {"found process gone before SIGTERM",
       false,
       failWith(ESRCH),
       core::Ok(),
       echild,
       false,
       false,
       false,
       {"(term) process 42 not found"},
       {"wait", "[WARN]"}},
      {"SIGTERM refused",
       false,
       failWith(EPERM),
       core::Ok(),
       echild,
       false,
       false,
       true,
       {"[WARN] pid[", "(term) failed to terminate process 42: Operation not permitted"},
       {"SIGKILL"}},
      {"SIGKILL refused",
       false,
       core::Ok(),
       failWith(EPERM),
       echild,
       false,
       true,
       false,
       {"process 42 still alive; sending SIGKILL", "(kill) failed to kill process 42: Operation not permitted"},
       {"was killed"}},
      {"gone before SIGKILL",
       false,
       core::Ok(),
       failWith(ESRCH),
       echild,
       false,
       true,
       false,
       {"(kill) process 42 not found"},
       {"[WARN]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
    onLoop l;
    exitEvents events;
    auto fake = std::make_shared<scriptedProcess>(42);
    fake->term = c.term;
    fake->kill = c.kill;
    fake->wait = c.wait;
    ps::Table table;
    table.StartProcess = [fake](const std::string&, const std::vector<std::string>&, const ProcAttr&) {
      return core::Result<ps::ProcessPtr>(fake);
    };
    table.FindProcess = [fake](int) { return core::Result<ps::ProcessPtr>(fake); };
    Processes procs(table, *l.loop, events.Func());
    ProcessPtr proc = *(c.child ? procs.StartProcess("", {}, {}) : procs.FindProcess(42));

    if (c.endsBeforeKill) {
      bool told = false;
      // Registering the callback is what starts the watch. Without it nobody would look at the
      // descriptor, and Kill would find the process not yet exited.
      proc->OnExit([&] { told = true; });
      events.Ended(42);
      (void)l.loop->RunReady();
      ASSERT_TRUE(told);
    }
    core::Notification death = proc->Kill();
    // Read before the loop runs again, so true here means that Kill itself fired it.
    EXPECT_EQ(death.Fired(), c.firesAtOnce);
    (void)l.loop->RunReady();
    if (c.advanceToKill) {
      EXPECT_FALSE(death.Fired());
      // The timer callback sends SIGKILL and logs the answer, but does not fire the notification;
      // that is left to ended().
      l.clock.Advance(kKillDelay);
      (void)l.loop->RunReady();
    }
    if (!c.firesAtOnce) {
      EXPECT_FALSE(death.Fired()) << "not before its end is known";
      events.Ended(42);
      (void)l.loop->RunReady();
    }
    EXPECT_TRUE(death.Fired());
    // Holds for a refused SIGTERM too, where Kill returns before it starts a watch.
    EXPECT_EQ(procs.Watched(), 0u);
    // None when the end was seen first, two when SIGKILL followed SIGTERM, otherwise the single
    // SIGTERM, refused or not.
    EXPECT_EQ(fake->kills.load(), c.endsBeforeKill ? 0 : c.advanceToKill ? 2 : 1);
    const std::string text = capture.Text();
    for (const auto& w : c.want) EXPECT_THAT(text, HasSubstr(w));
    for (const auto& n : c.never) EXPECT_THAT(text, Not(HasSubstr(n)));
  }
}

TEST(Processes, AProcessWithoutAPidfdIsLookedAtInstead) {
  log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
  onLoop l;
  auto fake = std::make_shared<scriptedProcess>(42);
  ps::Table table;
  table.FindProcsByName = [fake](int, const std::vector<std::string>&) { return std::vector<ps::ProcessPtr>{fake}; };
  // Fails for any pid, so wrap() leaves the descriptor invalid and logs the reason, and watch()
  // sets a timer instead.
  Processes procs(table, *l.loop, [](int) -> core::Result<core::UniqueFd> {
    return core::Fail(core::Error::FromErrno("pidfd_open", ENOSYS));
  });
  auto found = procs.FindProcsByName(ps::kMatchFallback | ps::kMatchFullPath, {"/opt/quillfern/tq-os-metrics"});
  ASSERT_EQ(found.size(), 1u);
  ProcessPtr proc = found[0];
  EXPECT_EQ(proc->Pid(), 42);
  EXPECT_EQ(proc->BaseName(), "tq-os-metrics");

  int told = 0;
  // Starts the watch at time 0, with the first look due at 20 ms. That look finds the process
  // alive and sets the next for 40 ms.
  proc->OnExit([&] { ++told; });
  l.clock.Advance(kFallbackPoll);
  (void)l.loop->RunReady();
  EXPECT_EQ(told, 0) << "still alive";
  // A found process is judged by IsAlive, not by waitid as a child would be, so this flag is
  // enough to end it.
  fake->alive = false;
  // Time 39 ms: the process is gone, but the next look is due at 40.
  l.clock.Advance(kFallbackPoll - 1ms);
  (void)l.loop->RunReady();
  EXPECT_EQ(told, 0) << "not looked at before the interval";
  l.clock.Advance(1ms);
  (void)l.loop->RunReady();
  EXPECT_EQ(told, 1);
  EXPECT_THAT(capture.Text(), HasSubstr("process 42 watched by polling: pidfd_open: Function not implemented"));

  // Told again after the end: in the next pass, once.
  proc->OnExit([&] { ++told; });
  // The callback was posted to the loop, not run inside OnExit, so the count moves only with the
  // next pass.
  EXPECT_EQ(told, 1);
  (void)l.loop->RunReady();
  EXPECT_EQ(told, 2);
}

TEST(Processes, AStartedProcessIsReapedAsSoonAsItEnds) {
  onLoop l;
  Processes procs(ps::Table::Default(), *l.loop);
  auto started = procs.StartProcess(TQ_SAMPLE_AGENT, {"tq-mysql-metrics", "--host-id=3", "--exit-at-once=4"}, {});
  ASSERT_TRUE(started) << started.error().Message();
  ProcessPtr proc = *started;
  EXPECT_EQ(proc->Name(), TQ_SAMPLE_AGENT);
  EXPECT_EQ(proc->BaseName(), "tq-sample-agent");
  EXPECT_EQ(proc->Args(), (std::vector<std::string>{"tq-mysql-metrics", "--host-id=3", "--exit-at-once=4"}));
  // Certain even if the agent has already ended: the text is set by ended(), which needs a pass of
  // the loop, and none has been made yet.
  EXPECT_EQ(proc->ExitText(), "unknown");

  bool ended = false;
  proc->OnExit([&] { ended = true; });
  ASSERT_TRUE(l.RunUntil([&] { return ended; }));
  EXPECT_EQ(proc->ExitText(), "exit status 4");
  // A zombie keeps its /proc entry until it is waited for. ended() calls Wait before it runs the
  // callbacks, so the entry is gone once `ended` is true.
  EXPECT_TRUE(testing::ReadFile(fmt::format("/proc/{}/stat", proc->Pid())).empty()) << "no zombie left";
  // The stop of an ended process finds nothing to do.
  EXPECT_TRUE(proc->Kill().Fired());
}

}  // namespace
}  // namespace tq::warden::supervisor

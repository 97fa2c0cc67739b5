#include "warden/app/signals.h"

#include <signal.h>

#include <map>

#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "testing/subprocess.h"
#include "warden/provider/sys/sys.h"

namespace tq::warden::app {
namespace {

TEST(StopEventText, ServiceStopAndSupervisorStop) {
  struct Case {
    bool serviceStop;
    std::string reason, want;
  } cases[] = {
      {true, "signal received (terminated)", "service 1.0.0 stopped: signal received (terminated)"},
      {false, "signal received (interrupt)", "tq-warden 1.0.0 stopped: signal received (interrupt)"},
      {false, "", "tq-warden 1.0.0 stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(StopEventText("tq-warden", "1.0.0", c.serviceStop, c.reason), c.want);
  }
}

TEST(EndOfRun, AFailedMainLoopEndsAsAFailure) {
  supervisor::StopReport asked{true, "signal received (terminated)", std::nullopt};
  supervisor::StopReport failed{false, "", "supervisor main loop failed: boom"};
  // A failure after a stop was asked for is still a failure: the stop did
  // not happen (the agents were not stopped).
  supervisor::StopReport failedWhileStopping{true, "signal received (terminated)", "supervisor main loop failed: x"};
  struct Case {
    const supervisor::StopReport& report;
    RunEnd want;
  } cases[] = {
      {asked, {"service 1.0.0 stopped: signal received (terminated)", "info", 0}},
      {failed, {"tq-warden 1.0.0 stopped: supervisor main loop failed: boom", "warn", 125}},
      {failedWhileStopping, {"tq-warden 1.0.0 stopped: supervisor main loop failed: x", "warn", 125}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.eventText);
    const RunEnd got = EndOfRun("tq-warden", "1.0.0", c.report);
    EXPECT_EQ(got.eventText, c.want.eventText);
    EXPECT_EQ(got.level, c.want.level);
    EXPECT_EQ(got.status, c.want.status);
  }
}

// Signals arrive through the sys table's Notify slot; the test delivers them.
class SignalTaskTest : public ::testing::Test {
 protected:
  std::map<int, std::function<void(int)>> handlers;
  void Raise(int sig) { handlers.at(sig)(sig); }
  core::Notification exited;
  int exitStatus = 0;
  provider::sys::Table sys = [this] {
    auto t = provider::sys::Table::Default();
    t.Notify = [this](std::function<void(int)> handler, std::vector<int> sigs) {
      for (int s : sigs) handlers[s] = handler;
    };
    t.Exit = [this](int status) {
      exitStatus = status;
      exited.Fire();
    };
    return t;
  }();
};

TEST_F(SignalTaskTest, TermStopsTheAgentsInterruptAndQuitDoNot) {
  struct Case {
    int sig;
    bool serviceStop;
    const char* reason;
  } cases[] = {
      {SIGTERM, true, "signal received (terminated)"},
      {SIGINT, false, "signal received (interrupt)"},
      {SIGQUIT, false, "signal received (quit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto sup = supervisor::NewIdleSupervisor();
    core::Notification cancelled;
    SignalTask task(sys, [&] { cancelled.Fire(); });
    task.EnterStartup();
    ASSERT_TRUE(task.Attach(*sup));
    Raise(c.sig);
    cancelled.Wait();
    EXPECT_FALSE(task.StartupStop().Fired());
    auto report = sup->Wait();
    EXPECT_EQ(report.serviceStop, c.serviceStop);
    EXPECT_EQ(report.reason, c.reason);
  }
}

TEST_F(SignalTaskTest, ASignalDuringStartUpStopsItAndCancelsRequests) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    core::Notification cancelled;
    SignalTask task(sys, [&] { cancelled.Fire(); });
    task.EnterStartup();
    Raise(sig);
    task.StartupStop().Wait();
    cancelled.Wait();
    EXPECT_EQ(task.StartupSignalName(), SignalName(sig));
    auto sup = supervisor::NewIdleSupervisor();
    EXPECT_FALSE(task.Attach(*sup));  // the start-up must not go on
  }
}

// Operators send SIGHUP to rotate logs: it changes nothing here, and says so
// once rather than passing in silence.
TEST_F(SignalTaskTest, AHangupIsIgnoredWithOneLine) {
  log::ScopedCapture capture;
  auto sup = supervisor::NewIdleSupervisor();
  {
    SignalTask task(sys, [] {});
    task.EnterStartup();
    ASSERT_TRUE(task.Attach(*sup));
    for (int i = 0; i < 3; ++i) Raise(SIGHUP);
    Raise(SIGINT);
    (void)sup->Wait();  // every hangup before it was taken
  }
  EXPECT_EQ(testing::CountOf(capture.Text(), "SIGHUP ignored: the program rotates its own log"), 1u) << capture.Text();
}

TEST_F(SignalTaskTest, BeforeStartUpASignalEndsTheProcessAsItsDefaultWould) {
  SignalTask task(sys, [] { FAIL() << "no start-up yet"; });
  Raise(SIGINT);
  exited.Wait();
  EXPECT_EQ(exitStatus, 128 + SIGINT);
  EXPECT_FALSE(task.StartupStop().Fired());
}

}  // namespace
}  // namespace tq::warden::app

#include "warden/app/signals.h"

#include <signal.h>

#include <map>

#include <gtest/gtest.h>

#include "warden/provider/sys/sys.h"
#include "warden/provider/table.h"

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

// Signals arrive through the sys table's Notify slot; the test delivers them.
class HandleSignalsTest : public ::testing::Test {
 protected:
  std::map<int, std::shared_ptr<core::Channel<int>>> queues;
  provider::ScopedTable<provider::sys::Table> guard{[this] {
    auto t = provider::sys::Sys();
    t.Notify = [this](std::shared_ptr<core::Channel<int>> q, std::vector<int> sigs) {
      for (int s : sigs) queues[s] = q;
    };
    return t;
  }()};
};

TEST_F(HandleSignalsTest, TermStopsTheAgentsInterruptAndQuitDoNot) {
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
    core::Signal quit;
    auto task = HandleSignals(*sup, quit);
    queues.at(c.sig)->TrySend(c.sig);
    auto report = sup->Wait();
    EXPECT_EQ(report.serviceStop, c.serviceStop);
    EXPECT_EQ(report.reason, c.reason);
    quit.Fire();
  }
}

}  // namespace
}  // namespace tq::warden::app

#include "warden/checkin/checkin.h"

#include <atomic>

#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "testing/api_fixture.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "warden/event/event.h"

namespace tq::warden::checkin {
namespace {

using nlohmann::json;
// A client nobody answers: for the parts that never call the API.
apiclient::Client& nowhere() {
  static apiclient::Client client("http://127.0.0.1:1/api", testing::kDevToken);
  return client;
}

TEST(CheckinUpdate, ExitedKeepsTheLastOutcome) {
  struct Case {
    const char* previous;  // nullptr: no entry
    const char* status;
    const char* stored;
  } cases[] = {
      {nullptr, "Exited", "ExitedOK"},    {"OK", "Exited", "ExitedOK"},     {"Started", "Exited", "ExitedOK"},
      {"ExitedOK", "Exited", "ExitedOK"}, {"Warn", "Exited", "ExitedWarn"}, {"ExitedWarn", "Exited", "ExitedWarn"},
      {"Failed", "Exited", "Exited"},     {"OK", "Failed", "Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.previous ? c.previous : "none") + " -> " + c.status);
    testing::FakeClock clock;
    Checkin state("tq-warden", "1.0.0", "", nowhere().Agents(), clock);
    if (c.previous) state.Update("RegisterHosts", c.previous, "");
    EXPECT_EQ(state.Update("RegisterHosts", c.status, "e1"), c.stored);
    auto tasks = *state.Status().Tasks;
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Status, c.stored);
    EXPECT_EQ(tasks[0].Event, "e1");
  }
}

TEST(CheckinSetup, ShaIsTheLastWordOfTheBuildVersion) {
  struct Case {
    const char* build;
    const char* sha;
  } cases[] = {{"# Built today from revision 1a2b3c", "1a2b3c"}, {"nospaces", ""}, {" leading", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    testing::FakeClock clock;
    Checkin state("tq-warden", "1.0.0", c.build, nowhere().Agents(), clock);
    EXPECT_EQ(state.Status().Sha, c.sha);
    EXPECT_EQ(state.Status().Pid, getpid());
  }
}

class CheckinAPI : public ::testing::Test {
 protected:
  testing::InProcessAPI dev;
  apiclient::Client* client = &dev.Client();
  log::ScopedCapture capture;

  void SetUp() override { ASSERT_TRUE(dev.Started()); }
  json state() { return dev.State(); }
};

TEST_F(CheckinAPI, SendCarriesTheTasksAndLogsTheOutcome) {
  Checkin state("tq-warden", "1.0.0", "# Built x abc123", client->Agents(), core::SystemClock());
  state.Update("Started", "OK", "");
  state.Send(1000);
  auto sent = state.Status();
  auto received = this->state()["checkins"][0];
  EXPECT_EQ(received["agent"], "tq-warden");
  EXPECT_EQ(received["status"]["sha"], "abc123");
  EXPECT_EQ(received["status"]["tasks"], json::parse(R"([{"name":"Started","status":"OK","event":"","ts":)" +
                                                     std::to_string(sent.Tasks->at(0).Ts) + "}]"));
  EXPECT_NE(capture.Text().find("checkin OK"), std::string::npos);
  ASSERT_EQ(dev.Fault({{"path", "checkin"}, {"status", 204}}), 204);
  state.Send(1000);
  EXPECT_NE(capture.Text().find("checkin failed with http status 204 204 No Content"), std::string::npos)
      << capture.Text();
  ASSERT_EQ(dev.ClearFaults(), 204);
  ASSERT_EQ(dev.Fault({{"path", "checkin"}, {"status", 500}}), 204);
  state.Send(1000);
  EXPECT_NE(capture.Text().find("[WARN] pid[" + std::to_string(getpid()) + "] checkin failed: HTTP Status Code: 500"),
            std::string::npos)
      << capture.Text();
}

TEST_F(CheckinAPI, StartupAndShutdownEvents) {
  SendStartupEvent(client->Events(), core::SystemClock(), 1000, "tq-warden", "1.0.0");
  SendShutdownEvent(client->Events(), core::SystemClock(), 1000, "service 1.0.0 stopped: signal received (terminated)");
  auto events = state()["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "Agent Startup");
  EXPECT_EQ(events[0]["message"], "tq-warden starting version 1.0.0");
  EXPECT_EQ(events[0]["group"], "system");
  EXPECT_EQ(events[1]["type"], "Agent Shutdown");
  EXPECT_EQ(events[1]["message"], "service 1.0.0 stopped: signal received (terminated)");
  EXPECT_EQ(events[1]["uuid"].get<std::string>().size(), 32u);
  EXPECT_NE(capture.Text().find("sent agent startup event to API"), std::string::npos);
}

// An events service that holds every call until released.
class BlockingEvents final : public apiclient::EventsService {
 public:
  core::Notification release, entered;
  std::atomic<int> calls{0};
  apiclient::Done Create(apiclient::Event&) override {
    ++calls;
    entered.Fire();
    release.Wait();
    return {core::Fail("API down"), std::nullopt};
  }
};

TEST(Events, SyncFailuresAndAFullQueue) {
  log::ScopedCapture capture;
  testing::FakeClock clock;
  BlockingEvents events;
  rt::Threads threads;
  event::Sender sender(events, clock, threads);
  events.release.Fire();
  EXPECT_EQ(sender.Send(7, "Unsupported Kernel", "warn", "Unsupported kernel release 2.4"), "");
  EXPECT_NE(capture.Text().find("failed to send 'Unsupported Kernel' event (Unsupported kernel release 2.4): API down"),
            std::string::npos);

  BlockingEvents hanging;
  {
    event::Sender queued(hanging, clock, threads);
    // One event is taken by the sending task and hangs there; ten more fill the queue.
    EXPECT_EQ(queued.SendFireAndForget(7, "Restart Loop", "warn", "first").size(), 32u);
    hanging.entered.Wait();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(queued.SendFireAndForget(7, "Restart Loop", "warn", "queued").size(), 32u);
    EXPECT_EQ(queued.SendFireAndForget(7, "Restart Loop", "warn", "eleventh"), "");
    EXPECT_NE(capture.Text().find("failed to queue 'Restart Loop' event (eleventh)"), std::string::npos);
    hanging.release.Fire();
  }  // the sender ends once it has sent what was queued
  EXPECT_EQ(hanging.calls, 11);
}

}  // namespace
}  // namespace tq::warden::checkin

/*
 * Drives the command service through its real inbox and thread, with a fake API on one side and
 * recording handlers on the other. A test queues command lines in the fake, starts the service and
 * notifies the inbox; the service's thread lists the lines, runs them and writes the outcomes back
 * to the fake. Since that happens on another thread, tests poll the fakes' counts with Eventually
 * before they stop the service and compare results.
 */
#include "warden/command/command_service.h"

#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "testing/subprocess.h"
#include "warden/command/testing/fakes.h"

namespace tq::warden::command {
namespace {

using testing::FakeAgents;
using testing::FakeConfig;
using testing::FakeSupervisor;
using Args = std::vector<std::string>;

constexpr const char* kAgent = "tq-os-metrics";

// A handler table that records what it was given.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, Args>> calls;
  std::optional<core::Notification> hold;  // "slow" waits for it

  std::map<std::string, CommandFunc> Table() {
    auto record = [this](std::string name, core::Status outcome) -> CommandFunc {
      return [this, name, outcome](const Context&, std::uint64_t, const std::string&, const Args& args,
                                   supervisor::Supervisor&) {
        std::optional<core::Notification> wait;
        {
          // The call is recorded before the wait, so Calls() tells a test that "slow" has begun.
          // The hold is copied under the lock but waited for after the lock is released; otherwise
          // Calls() would block for as long as the command does.
          std::lock_guard lock(mu);
          calls.emplace_back(name, args);
          if (name == "slow") wait = hold;
        }
        if (wait) wait->Wait();
        return outcome;
      };
    };
    return {{"fetchlog", record("fetchlog", core::Ok())},
            {"fails", record("fails", core::Fail("fails [x]: no good"))},
            {"slow", record("slow", core::Ok())}};
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = std::make_unique<CommandService>(cfg, agents, Tables{}, inbox, sup, threads, recorder.Table());
  }
  // Ids count from 1 in list order, so a line's position gives its id. Each result starts as
  // "stale", which shows that the write-back replaces it even when the new result is empty.
  void queue(std::vector<std::string> lines, std::uint64_t host = 7) {
    auto& list = agents.commands[{host, kAgent}];
    for (auto& line : lines) list.push_back({list.size() + 1, std::move(line), "stale"});
  }

  FakeConfig cfg;
  FakeAgents agents;
  Recorder recorder;
  FakeSupervisor sup;
  rt::Threads threads;
  Inbox inbox;
  // Declared last and so destroyed first: the service refers to the members above, and its
  // handlers hold a pointer to recorder.
  std::unique_ptr<CommandService> svc;
};

TEST_F(Service, RunsEachListedCommandAndWritesItsResultBack) {
  queue({"  fetchlog \t 10  ", "   ", "bogus x", "fails", "fetchlog 1 2"});
  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  svc->Start();
  inbox.Notify(7, kAgent);
  // Five lines are queued and the blank one gets no answer, which leaves four. Once Stop has
  // returned the task is over, so recorder.calls can be read without its lock.
  ASSERT_TRUE(::tq::testing::Eventually([&] { return agents.Updates().size() == 4; }));
  svc->Stop();

  EXPECT_EQ(recorder.calls,
            (std::vector<std::pair<std::string, Args>>{{"fetchlog", {"10"}}, {"fails", {}}, {"fetchlog", {"1", "2"}}}));
  // The blank command is not answered.
  const auto updates = agents.Updates();
  const std::vector<std::pair<std::uint64_t, std::string>> results = {
      {1, ""}, {3, "unknown command"}, {4, "fails [x]: no good"}, {5, ""}};
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i].host, 7u);
    EXPECT_EQ(updates[i].agent, kAgent);
    EXPECT_EQ(updates[i].command.Id, results[i].first);
    EXPECT_EQ(updates[i].command.Result, results[i].second);
  }
  EXPECT_EQ(updates[0].command.Command, "  fetchlog \t 10  ");
  const std::string log = capture.Text();
  for (const std::string& line :
       {testing::LogLine("INFO", "command for tq-os-metrics(7):   fetchlog \t 10  "),
        testing::LogLine("DEBUG", "empty command received"), testing::LogLine("WARN", "unknown command: bogus"),
        testing::LogLine("WARN", "command failed: fails [x]: no good"),
        testing::LogLine("INFO", "command finished successfully"),
        testing::LogLine("DEBUG", "starting commands service"),
        testing::LogLine("DEBUG", "commands service stopped")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(Service, ListingAndWriteBackFailuresAreLoggedOnly) {
  queue({"fetchlog 1"});
  log::ScopedCapture capture;
  agents.listError = "HTTP Status Code: 502 Bad Gateway [sending 0 bytes]";
  svc->Start();
  inbox.Notify(7, kAgent);
  ASSERT_TRUE(::tq::testing::Eventually([&] { return agents.Lists() == 1; }));
  agents.listError.reset();
  agents.updateError = "connection refused";
  inbox.Notify(7, kAgent);
  ASSERT_TRUE(::tq::testing::Eventually([&] { return agents.Updates().size() == 1; }));
  svc->Stop();
  // The failed listing ran nothing, so the one call belongs to the second notification. A failed
  // write-back does not make the service run the command again.
  EXPECT_EQ(recorder.Calls(), 1u);
  const std::string log = capture.Text();
  EXPECT_NE(log.find(testing::LogLine(
                "WARN", "error fetching commands for tq-os-metrics(7): HTTP Status Code: 502 Bad Gateway")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(testing::LogLine("WARN", "can't update command: connection refused")), std::string::npos) << log;
}

TEST_F(Service, KeepsTenNotificationsAndWarnsOfMore) {
  log::ScopedCapture capture;
  // Stopped: notifications wait for the start.
  for (std::uint64_t i = 1; i <= kQueueCapacity + 1; ++i) inbox.Notify(i, kAgent);
  // Hosts 1 to 11 are notified with room for ten, so host 11 is the one dropped.
  EXPECT_NE(capture.Text().find(testing::LogLine("WARN", "unable to notify command for tq-os-metrics(11)")),
            std::string::npos)
      << capture.Text();
  EXPECT_EQ(capture.Text().find("tq-os-metrics(10)"), std::string::npos);
  svc->Start();
  svc->Start();  // one loop only
  ASSERT_TRUE(::tq::testing::Eventually([&] { return agents.Lists() == static_cast<int>(kQueueCapacity); }));
  svc->Stop();
  svc->Stop();
  EXPECT_EQ(agents.Lists(), static_cast<int>(kQueueCapacity));
}

TEST_F(Service, StopWaitsForTheCommandInProgressAndRunsNoMore) {
  queue({"slow", "fetchlog 1"});
  core::Notification release;
  // Set before Start, so the handler finds it. Copies of a Notification share their state: firing
  // release below frees the handler that waits on its own copy.
  recorder.hold = release;
  svc->Start();
  inbox.Notify(7, kAgent);
  ASSERT_TRUE(::tq::testing::Eventually([&] { return recorder.Calls() == 1; }));
  core::Notification stopped;
  // Stop blocks until the slow command returns, so it needs its own thread; called here, it would
  // never let this test reach release.Fire().
  std::thread stopper([&] {
    svc->Stop();
    stopped.Fire();
  });
  EXPECT_FALSE(::tq::testing::FiredWithin(stopped, std::chrono::milliseconds(50)));
  release.Fire();
  EXPECT_TRUE(::tq::testing::FiredWithin(stopped));
  stopper.join();
  // The slow one is answered; the next stays queued at the API.
  ASSERT_EQ(agents.Updates().size(), 1u);
  EXPECT_EQ(agents.Updates()[0].command.Id, 1u);
  EXPECT_EQ(recorder.Calls(), 1u);

  // A new start takes notifications again.
  svc->Start();
  inbox.Notify(7, kAgent);
  // The fake still lists both commands, so the new run answers two more: 1 + 2 = 3. "slow" does
  // not block this time, because its hold has already fired.
  ASSERT_TRUE(::tq::testing::Eventually([&] { return agents.Updates().size() == 3; }));
  svc->Stop();
}

}  // namespace
}  // namespace tq::warden::command

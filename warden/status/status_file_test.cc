/*
 * Checks StatusFile by parsing what it left on disk in a temporary directory, not by asking the
 * object. The fake clock stands at 1'700'000'000 until a test advances it, so expected times are
 * exact sums. A restart of the daemon is played by building a second StatusFile on the same
 * directory, whose constructor then finds the first one's file. The remaining cases cover a path
 * that cannot be written and the parser's own refusals and round trip.
 */
#include "warden/status/status_file.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq::warden::status {
namespace {

TEST(StatusFile, KeepsWhatTheComponentsReport) {
  testing::TempDir dir;
  testing::FakeClock clock;
  const auto files = provider::file::Table::Default();
  StatusFile file(dir.Path(), 42, "1.2.3", files, clock);
  // Reads the file afresh at each call. It uses EXPECT because ASSERT needs a function returning
  // void; after a parse failure the default Status lets the test go on and report more.
  auto read = [&] {
    auto s = tq::status::FromJSON(testing::ReadFile(file.Path()));
    EXPECT_TRUE(s) << s.error().Message();
    return s.value_or(tq::status::Status{});
  };
  EXPECT_EQ(file.Path(), dir.Path() + "/tq-warden.status");
  EXPECT_EQ(read().pid, 42);
  EXPECT_EQ(read().version, "1.2.3");
  // Zero stands for no check-in reported yet.
  EXPECT_EQ(read().lastCheckin, 0);

  clock.Advance(std::chrono::seconds(10));
  file.CheckedIn(false, false, "connection refused");
  // Reported out of order on purpose: the file must list the aggregator first, then the metrics
  // agent for host 7, then the one for host 8.
  file.AgentStarted("tq-os-metrics", 8, 101, "1.0.0", 0);
  file.AgentStarted("tq-aggregator", 7, 102, "1.0.0", 0);
  file.AgentStarted("tq-os-metrics", 7, 103, "1.0.0", 0);
  clock.Advance(std::chrono::seconds(5));
  // The same agent and host as before, so its entry is overwritten and the list stays at three.
  file.AgentStarted("tq-os-metrics", 8, 104, "1.0.1", 3);
  file.DiscoveryRound(4);
  auto s = read();
  EXPECT_FALSE(s.checkinOK);
  EXPECT_FALSE(s.apiReachable);
  EXPECT_EQ(s.checkinError, "connection refused");
  // The check-in came 10 seconds in; the later advance of 5 seconds must not move it, while the
  // restart and the discovery round show 15.
  EXPECT_EQ(s.lastCheckin, 1'700'000'010);
  ASSERT_EQ(s.agents.size(), 3u);
  EXPECT_EQ(s.agents[0].name, "tq-aggregator");
  EXPECT_EQ(s.agents[1].host, 7u);
  const auto& restarted = s.agents[2];
  EXPECT_EQ(restarted.pid, 104);
  EXPECT_EQ(restarted.version, "1.0.1");
  EXPECT_EQ(restarted.restarts, 3u);
  EXPECT_EQ(restarted.started, 1'700'000'015);
  EXPECT_EQ(s.hostsFound, 4u);
  EXPECT_EQ(s.lastDiscovery, 1'700'000'015);

  file.CheckedIn(true, true, "");
  // Takes away only the entry for host 8; the same program for host 7 stays, which leaves two.
  file.AgentEnded("tq-os-metrics", 8);
  s = read();
  EXPECT_TRUE(s.checkinOK);
  EXPECT_EQ(s.agents.size(), 2u);
}

// The next copy adopts the agents of the one before (after a handover, a
// kill -9 or a restart by the service manager): what that copy knew of
// them is kept, not reset to the moment of the adoption.
TEST(StatusFile, AnAdoptedAgentKeepsItsStartRestartsAndRelease) {
  testing::TempDir dir;
  testing::FakeClock clock;
  const auto files = provider::file::Table::Default();
  {
    StatusFile before(dir.Path(), 42, "1.2.3", files, clock);
    before.AgentStarted("tq-os-metrics", 7, 501, "1.0.0", 4);
    before.AgentStarted("tq-aggregator", 7, 502, "1.0.0", 0);
  }
  // Two hours are 7'200 seconds, enough to tell a kept start (1'700'000'000) from the moment of
  // adoption (1'700'007'200).
  clock.Advance(std::chrono::hours(2));
  StatusFile after(dir.Path(), 43, "1.2.4", files, clock);
  after.AgentAdopted("tq-os-metrics", 7, 501, "");          // release not known yet
  // The earlier file has pid 502 for this agent and host, so nothing of it is kept: the start is
  // the adoption time and the release stays empty until AgentVersion gives it below.
  after.AgentAdopted("tq-aggregator", 7, 999, "");          // not the process it knew
  after.AgentAdopted("tq-mysql-metrics", 9, 503, "2.0.0");  // not known before
  auto s = tq::status::FromJSON(testing::ReadFile(after.Path()));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->agents.size(), 3u);
  // Sorted by name, not in the order of the adoptions.
  const auto& aggregator = s->agents[0];
  const auto& mysql = s->agents[1];
  const auto& os = s->agents[2];
  EXPECT_EQ(os.started, 1'700'000'000) << "when it really started";
  EXPECT_EQ(os.restarts, 4u);
  EXPECT_EQ(os.version, "1.0.0");
  EXPECT_EQ(aggregator.started, 1'700'007'200);
  EXPECT_EQ(aggregator.restarts, 0u);
  EXPECT_EQ(aggregator.version, "");
  EXPECT_EQ(mysql.version, "2.0.0");

  after.AgentVersion("tq-aggregator", 7, "1.0.1");
  s = tq::status::FromJSON(testing::ReadFile(after.Path()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->agents[0].version, "1.0.1");
}

// The releases held back are what the supervisor last said; the last
// roll-back stays told across copies, until another one.
TEST(StatusFile, ReleasesHeldBackAndTheLastRollBack) {
  testing::TempDir dir;
  testing::FakeClock clock;
  const auto files = provider::file::Table::Default();
  const tq::status::Held held{"tq-mysql-metrics", "2.0.0", "bbbb", "verification", "bad signature", 2, 1'700'000'060};
  {
    StatusFile before(dir.Path(), 42, "1.2.3", files, clock);
    before.ReleasesHeld({held});
    // Separates the roll-back from the start of the copy, so lastRollback has to come from its own
    // report: 1'700'000'003.
    clock.Advance(std::chrono::seconds(3));
    before.UpdateRolledBack("agents update aborted: tq-mysql-metrics 2.0.0: verification: bad signature");
    auto s = tq::status::FromJSON(testing::ReadFile(before.Path()));
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_EQ(s->held.size(), 1u);
    EXPECT_EQ(s->held[0].step, "verification");
    EXPECT_EQ(s->held[0].failures, 2);
    EXPECT_EQ(s->held[0].until, 1'700'000'060);
    EXPECT_EQ(s->lastRollback, 1'700'000'003);
  }
  // No report is made to this copy: the roll-back text below can only have come through its
  // constructor, which read the old file and wrote it into the new one.
  StatusFile after(dir.Path(), 43, "1.2.3", files, clock);
  auto s = tq::status::FromJSON(testing::ReadFile(after.Path()));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->held.empty()) << "a new copy holds back nothing yet";
  EXPECT_EQ(s->lastRollbackText, "agents update aborted: tq-mysql-metrics 2.0.0: verification: bad signature");

  // A file of a copy that did not tell of releases reads as none held.
  const std::string older = R"({"pid":1,"version":"1","started":0,"updated":0,)"
                            R"("checkin":{"last":0,"ok":false,"error":""},"api":{"reachable":false},)"
                            R"("agents":[],"discovery":{"lastRound":0,"hostsFound":0}})";
  auto old = tq::status::FromJSON(older);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_TRUE(old->held.empty());
  EXPECT_EQ(old->lastRollback, 0);
}

// The directory does not exist, so the read and the first write in the constructor fail, as do the
// writes of both reports. The test passes if none of them throws or ends the program.
TEST(StatusFile, AFileThatCannotBeWrittenCostsNothingElse) {
  testing::FakeClock clock;
  StatusFile file("/nonexistent/run", 1, "1.0.0", provider::file::Table::Default(), clock);
  file.CheckedIn(true, true, "");
  file.AgentStarted("a", 1, 2, "1", 0);
  SUCCEED();
}

TEST(StatusFormat, RefusesWhatIsNotAStatusFile) {
  // Being valid JSON is not enough: an array, an object without fields, a pid given as a string
  // and a pid with nothing beside it are all refused.
  for (const char* text : {"", "[]", "{}", "not json", R"({"pid":"1"})", "{\"pid\":1}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tq::status::FromJSON(text));
  }
  tq::status::Status s;
  s.agents.push_back({"x", 1, 2, "3", 4, 5});
  auto back = tq::status::FromJSON(tq::status::ToJSON(s));
  ASSERT_TRUE(back);
  // The last of the six values given above, so it shows that the whole entry kept its order
  // through writing and parsing.
  EXPECT_EQ(back->agents.at(0).restarts, 5u);
}

}  // namespace
}  // namespace tq::warden::status

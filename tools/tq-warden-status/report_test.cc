/*
 * Checks the table, the JSON and the health verdict on Readings built in memory, with no daemon,
 * files or clock. The tests start from sample(), a healthy daemon with two agents, and change just
 * the fields they are about. Since the sample fixes the current time too, ages such as "100s ago"
 * can be compared literally.
 */
#include "tools/tq-warden-status/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tq::wardenstatus {
namespace {

// The times lie within 100 seconds before now, so ages come out in seconds. Changing a value here
// changes the exact text expected in ATableAtAGlance.
Reading sample() {
  Reading r;
  r.now = 1'700'000'100;
  r.running = true;
  r.status.pid = 4242;
  r.status.version = "1.0.0";
  r.status.started = 1'700'000'000;
  r.status.lastCheckin = 1'700'000'090;
  r.status.checkinOK = true;
  r.status.apiReachable = true;
  r.status.lastDiscovery = 1'700'000'050;
  r.status.hostsFound = 3;
  // The second agent has no version, which the table shows as "-", and its longer name, 16
  // characters, sets the width of the first column.
  r.status.agents = {{"tq-os-metrics", 7, 501, "1.0.0", 1'700'000'010, 0},
                     {"tq-mysql-metrics", 1002, 502, "", 1'700'000'020, 12}};
  return r;
}

TEST(Report, ATableAtAGlance) {
  EXPECT_EQ(Table(sample()),
            "tq-warden 1.0.0, pid 4242: running since 2023-11-14 22:13:20 UTC (100s ago)\n"
            "last check-in:  2023-11-14 22:14:50 UTC (10s ago), OK\n"
            "API:            reachable\n"
            "discovery:      last round 2023-11-14 22:14:10 UTC (50s ago), 3 host(s) found\n"
            "agents:\n"
            "  AGENT             HOST  PID  VERSION  STARTED                            RESTARTS\n"
            "  tq-os-metrics     7     501  1.0.0    2023-11-14 22:13:30 UTC (90s ago)  0\n"
            "  tq-mysql-metrics  1002  502  -        2023-11-14 22:13:40 UTC (80s ago)  12\n");
}

// A release that failed is shown until it is tried again, and after; the
// last roll-back says what failed.
TEST(Report, ReleasesHeldBackAndTheLastRollBack) {
  Reading r = sample();
  // One hold ends 60 seconds after the sample's now and reads "until" with no age; the other ended
  // 60 seconds before it and reads "due again since". Of the 64 characters of each sum the table
  // keeps 12.
  r.status.held = {
      {"tq-mysql-metrics", "2.0.0", std::string(64, 'b'), "verification", "bad signature", 2, 1'700'000'160},
      {"tq-warden", "3.0.0", std::string(64, 'c'), "handover", "restart failed: wrong version", 1, 1'700'000'040}};
  r.status.lastRollback = 1'700'000'070;
  r.status.lastRollbackText = "agents update aborted: tq-mysql-metrics 2.0.0: verification: bad signature";
  const std::string table = Table(r);
  EXPECT_NE(table.find("held back:      tq-mysql-metrics 2.0.0 (bbbbbbbbbbbb) until 2023-11-14 22:16:00 UTC, after 2 "
                       "failure(s) at verification: bad signature\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("held back:      tq-warden 3.0.0 (cccccccccccc) due again since 2023-11-14 22:14:00 UTC (60s "
                       "ago), after 1 failure(s) at handover: restart failed: wrong version\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("last roll-back: 2023-11-14 22:14:30 UTC (30s ago), agents update aborted: tq-mysql-metrics "
                       "2.0.0: verification: bad signature\n"),
            std::string::npos)
      << table;
  const auto doc = nlohmann::json::parse(JSON(r));
  EXPECT_EQ(doc["releases"]["heldBack"].size(), 2u);
  EXPECT_EQ(doc["releases"]["lastRollback"]["at"], 1'700'000'070);
}

TEST(Report, HealthyOnlyWhenRunningAndCheckedIn) {
  struct Case {
    const char* what;
    bool running, checkinOK;
    bool healthy;
    const char* line;
  } cases[] = {
      {"running, checked in", true, true, true, "running since"},
      {"not running", false, true, false, "NOT RUNNING"},
      {"check-in failed", true, false, false, "FAILED: HTTP status 401 Unauthorized"},
  };
  // The middle case keeps a successful check-in, which shows that it does not make a stopped
  // daemon healthy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reading r = sample();
    r.running = c.running;
    r.status.checkinOK = c.checkinOK;
    r.status.checkinError = c.checkinOK ? "" : "HTTP status 401 Unauthorized";
    EXPECT_EQ(Healthy(r), c.healthy);
    EXPECT_NE(Table(r).find(c.line), std::string::npos) << Table(r);
    const auto doc = nlohmann::json::parse(JSON(r));
    EXPECT_EQ(doc["healthy"], c.healthy);
    EXPECT_EQ(doc["running"], c.running);
    EXPECT_EQ(doc["agents"].size(), 2u);
  }
  // A daemon that has not checked in yet. apiReachable is still true from the sample, yet the
  // table must say "not asked yet", because a zero lastCheckin outranks both flags.
  Reading fresh = sample();
  fresh.status.lastCheckin = 0;
  fresh.status.checkinOK = false;
  fresh.status.agents.clear();
  EXPECT_NE(Table(fresh).find("last check-in:  never, none yet\nAPI:            not asked yet\n"), std::string::npos);
  EXPECT_NE(Table(fresh).find("agents:         none\n"), std::string::npos);
}

// The status file's texts partly come from the network: the table never
// passes a terminal escape on.
TEST(Table, EscapesControlCharactersFromTheNetwork) {
  Reading r = sample();
  r.status.checkinOK = false;
  // Passed on raw, these would clear the screen, move the cursor home and put "all agents healthy"
  // on a line of its own.
  r.status.checkinError = "HTTP Status Code: 200 OK\x1b[2J\x1b[H\nall agents healthy";
  r.status.agents[0].name = "tq-os-metrics\x1b[8m";
  r.status.agents[0].version = "1.0\x07";
  const std::string table = Table(r);
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  EXPECT_EQ(table.find('\x07'), std::string::npos) << table;
  // The raw string expects the escapes spelled out, a backslash and then x1b or n. The line break
  // is checked this way because the table has line breaks of its own, so searching for one would
  // prove nothing.
  EXPECT_NE(table.find(R"(FAILED: HTTP Status Code: 200 OK\x1b[2J\x1b[H\nall agents healthy)"), std::string::npos)
      << table;
  EXPECT_NE(table.find(R"(tq-os-metrics\x1b[8m)"), std::string::npos) << table;
}

}  // namespace
}  // namespace tq::wardenstatus

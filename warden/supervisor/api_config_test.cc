/*
 * Checks how LoadAgentList turns a list of agent records into the wanted state, and how
 * LastSeenWatch judges the LastSeen time of the supervisor's record. The helpers build records
 * that are valid as they stand, so a case spells out just the field it breaks. load() runs them
 * with a fixed host, program list and time. Outcomes are read from the returned APIConfig and from
 * the captured log, where the warnings tell why a record was refused.
 */
#include "warden/supervisor/api_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/capture.h"

namespace tq::warden::supervisor {
namespace {

using ::testing::HasSubstr;

// The host the supervisor runs on. Agents may target others (9 and 10 below), but a supervisor
// record must name this one: super(6) is refused.
constexpr std::uint64_t kHost = 5;
const std::vector<std::string> kKnown = {"tq-os-metrics", "tq-mysql-metrics", "tq-mysql-query"};

// The defaults agree between hosts: two records of one program conflict only when a case changes
// the checksum, version or path of one.
apiclient::Agent agent(const std::string& name, std::uint64_t host, const std::string& sum = "aa11",
                       const std::string& version = "1.2.3") {
  apiclient::Agent a;
  a.Agent = name;
  a.TargetHost = host;
  a.ChecksumSha256 = sum;
  a.Version = version;
  a.CDNPath = "/agents/" + name;
  a.Running = true;
  return a;
}

apiclient::Agent super(std::uint64_t host = kHost) { return agent("tq-warden", host, "ff00", "2.0.0"); }

// Each call gets a new LastSeenWatch, so nothing remembered from one answer can add a warning to
// the next.
std::optional<APIConfig> load(const std::vector<apiclient::Agent>& records, core::Ts now = 1'000'000) {
  LastSeenWatch watch;
  return LoadAgentList(records, kHost, "tq-warden", kKnown, watch, now);
}

TEST(LoadAgentList, AWholeAnswerBecomesTheWantedState) {
  log::ScopedCapture capture;
  // The only record of tq-mysql-query, and not running: it must add neither an instance nor a
  // program.
  auto stopped = agent("tq-mysql-query", 9);
  stopped.Running = false;
  auto flagged = agent("tq-mysql-metrics", 9);
  flagged.NeedsRestart = true;
  flagged.CommandsPending = 2;
  // The supervisor's record is kept apart from the agents: its NeedsRestart sets restartSuper and
  // adds nothing to restarts.
  auto s = super();
  s.NeedsRestart = true;
  auto got = load({agent("tq-os-metrics", kHost), flagged, agent("tq-mysql-metrics", 10), stopped, s});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config.instances,
            (std::set<InstanceID>{{"tq-mysql-metrics", 9}, {"tq-mysql-metrics", 10}, {"tq-os-metrics", kHost}}));
  // Programs are counted by name: tq-mysql-metrics on hosts 9 and 10 is one entry, tq-os-metrics
  // the other.
  EXPECT_EQ(got->config.programs.size(), 2u);
  EXPECT_EQ(got->config.programs.at("tq-mysql-metrics").cdnPath, "/agents/tq-mysql-metrics");
  ASSERT_TRUE(got->config.super);
  EXPECT_EQ(got->config.super->version, "2.0.0");
  EXPECT_EQ(got->restarts, (std::vector<InstanceID>{{"tq-mysql-metrics", 9}}));
  EXPECT_EQ(got->commands, (std::vector<InstanceID>{{"tq-mysql-metrics", 9}}));
  EXPECT_TRUE(got->restartSuper);
  EXPECT_TRUE(got->runningSuper);
  EXPECT_FALSE(got->partial);
  EXPECT_THAT(capture.Text(), HasSubstr("received config with 3 instance(s) plus supervisor\n"));

  // A supervisor record that is not running still gives a config; the log line marks it with
  // "(off)".
  s.Running = false;
  ASSERT_TRUE(load({s}));
  EXPECT_THAT(capture.Text(), HasSubstr("received config with 0 instance(s) plus supervisor (off)\n"));
  // An answer without a supervisor record is accepted as long as no record was rejected. The
  // capture still holds the earlier lines, and the newline in the expected text keeps "0
  // instance(s) plus supervisor (off)" from matching here.
  ASSERT_TRUE(load({stopped}));
  EXPECT_THAT(capture.Text(), HasSubstr("received config with 0 instance(s)\n"));
}

// Each rejected record with its warning; agent records make the answer
// partial (dropped without the supervisor's record), a rejected supervisor
// record drops it whole.
TEST(LoadAgentList, RejectedRecords) {
  struct rejection {
    const char* name;
    std::vector<apiclient::Agent> records;
    const char* warning;
    bool agentRecord;
  };
  // Same program and checksum as the default record, on another host, so that 1.2.4 against 1.2.3
  // is the only difference.
  auto differentVersion = agent("tq-mysql-metrics", 10, "aa11", "1.2.4");
  auto differentPath = agent("tq-mysql-metrics", 10);
  differentPath.CDNPath = "/elsewhere";
  rejection cases[] = {
      {"unknown agent", {agent("tq-redis-metrics", 9)}, "unknown agent in config: tq-redis-metrics", true},
      {"duplicate",
       {agent("tq-mysql-metrics", 9), agent("tq-mysql-metrics", 9)},
       "more than one tq-mysql-metrics(9) in config",
       true},
      {"bad version",
       {agent("tq-mysql-metrics", 9, "aa11", "1.2")},
       "error for tq-mysql-metrics in config: invalid version string '1.2'",
       true},
      {"checksum conflict",
       {agent("tq-mysql-metrics", 9), agent("tq-mysql-metrics", 10, "bb22")},
       "checksum conflict for tq-mysql-metrics in config (aa11 vs bb22)",
       true},
      {"version conflict",
       {agent("tq-mysql-metrics", 9), differentVersion},
       "version conflict for tq-mysql-metrics in config",
       true},
      {"path conflict",
       {agent("tq-mysql-metrics", 9), differentPath},
       "server path conflict for tq-mysql-metrics in config",
       true},
      {"empty checksum",
       {agent("tq-mysql-metrics", 9, "")},
       "empty checksumSha256 for tq-mysql-metrics in config",
       true},
      {"supervisor for another host", {super(6)}, "bad host 6 for tq-warden; running on 5", false},
      {"two supervisors", {super(), super()}, "more than one tq-warden in config", false},
      {"supervisor without checksum",
       {agent("tq-warden", kHost, "", "2.0.0")},
       "empty checksumSha256 for tq-warden 2.0.0 in config",
       false},
      {"supervisor with a bad version",
       {agent("tq-warden", kHost, "ff00", "2.x.0")},
       "error for tq-warden 2.x.0 in config: invalid version string '2.x.0'",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    EXPECT_FALSE(load(c.records));
    // The "] " before and the newline after pin the warning down as the whole message, not a part
    // of a longer one.
    EXPECT_THAT(capture.Text(), HasSubstr(std::string("] ") + c.warning + "\n"));
    // These cases are about the supervisor's record itself, so adding a good one would test
    // something else.
    if (!c.agentRecord) continue;
    auto records = c.records;
    // Added after the bad records, so loading has to carry on past a rejected one to find it.
    records.push_back(super());
    auto withSuper = load(records);
    ASSERT_TRUE(withSuper) << "the supervisor's own part still applies";
    EXPECT_TRUE(withSuper->partial);
    EXPECT_TRUE(withSuper->config.super);
  }
}

TEST(LastSeenWatch, WarnsAboutClocksAndLateMetrics) {
  constexpr core::Ts kNow = 1'000'000;
  auto seen = [](core::Ts lastSeen) {
    auto s = super();
    s.LastSeen = lastSeen;
    return s;
  };
  LastSeenWatch watch;
  log::ScopedCapture capture;
  // 1000 s ahead is 16.7 minutes, printed as 16. LastLastSeen already shows the new value, so it
  // is stored before the warning is written.
  watch.Check(seen(kNow + 1000), kNow);
  EXPECT_THAT(capture.Text(), HasSubstr("Clock may be off: LastSeen=1001000 > Now=1000000 (16 min) Active=false "
                                        "LastLastSeen=1001000 LastSuccessTs=0 LastErrorTs=0"));
  // Only 100 s old, which is fine by itself; the warning comes from going back from the remembered
  // 1001000 to 999900.
  watch.Check(seen(kNow - 100), kNow);
  EXPECT_THAT(capture.Text(), HasSubstr("LastSeen reverted to 999900 and LastLastSeen=1001000 Now=1000000"));

  // A second watch, since the first remembers 1001000 and would report these older times as
  // reverted.
  LastSeenWatch late;
  late.Check(seen(kNow - 1200), kNow);
  EXPECT_THAT(capture.Text(), HasSubstr("Metrics ingest looks delayed: LastSeen=LastLastSeen=998800 < Now=1000000 "
                                        "(20 min)"));
  // Still 900 s (15 min) behind, but LastSeen moved on from 998800 to 999100, so the warning is
  // worded differently from that for a first, unchanged value.
  late.Check(seen(kNow - 900), kNow);
  EXPECT_THAT(capture.Text(), HasSubstr("Clock off, metrics ingest delayed or just recovered from network outage: "
                                        "LastSeen=999100 < Now=1000000 (15 min) Active=false LastLastSeen=998800"));
  const std::string before = capture.Text();
  late.Check(seen(kNow), kNow);
  // Zero is below the remembered 1000000, yet must not count as reverted.
  late.Check(seen(0), kNow);  // never seen yet
  EXPECT_EQ(capture.Text(), before) << "nothing to say about a fresh LastSeen or none";
}

}  // namespace
}  // namespace tq::warden::supervisor

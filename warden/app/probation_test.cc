#include "warden/app/probation.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tq::warden::app {
namespace {

using ::testing::HasSubstr;

const supervisor::ReleaseSpec kOld{std::string(64, 'a'), "1.0.0", "/tq-warden/1.0.0"};
const supervisor::ReleaseSpec kNew{std::string(64, 'b'), "2.0.0", "/tq-warden/2.0.0"};

// The digest of the running executable, as the start-up computes it.
std::function<std::string()> sum(const supervisor::ReleaseSpec& running) {
  return [running] { return running.sum; };
}

struct Fixture {
  Fixture() { std::ofstream(log) << "before the handover\n"; }
  // A new object per start, as each start of the program reads the file.
  Probation Open() { return Probation(dir.Path(), log, files, clock); }
  void Log(const std::string& line) { std::ofstream(log, std::ios::app) << line << "\n"; }

  testing::TempDir dir;
  std::string log = dir.File("tq-warden.log");
  testing::FakeClock clock;
  const provider::file::Table files = provider::file::Table::Default();
};

// Three starts that end without a stop asked for: the fourth puts the
// previous release back, with each failed start's last lines as evidence.
// Stops asked for never count.
TEST(Probation, TheThirdAbnormalEndRollsBackAtTheNextStart) {
  struct Case {
    const char* name;
    std::vector<bool> stopped;  // how each start ended
    StartVerdict::Kind next;
  } cases[] = {
      {"three crashes", {false, false, false}, StartVerdict::Kind::kRollBack},
      {"two crashes", {false, false}, StartVerdict::Kind::kRun},
      {"stops asked for", {true, true, true, true}, StartVerdict::Kind::kRun},
      {"crashes between stops", {false, true, false, true, false}, StartVerdict::Kind::kRollBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Open().Begin(kOld, kNew);
    int pid = 100;
    for (bool stopped : c.stopped) {
      Probation p = f.Open();
      ASSERT_EQ(p.AtStart(sum(kNew), ++pid).kind, StartVerdict::Kind::kRun);
      f.Log("started " + std::to_string(pid));
      f.Log(stopped ? "stopping" : "segfault in " + std::to_string(pid));
      if (stopped) p.Stopped();
      f.clock.Advance(std::chrono::seconds(30));
    }
    Probation p = f.Open();
    const StartVerdict verdict = p.AtStart(sum(kNew), ++pid);
    EXPECT_EQ(verdict.kind, c.next);
    if (c.next != StartVerdict::Kind::kRollBack) continue;
    EXPECT_EQ(verdict.previous.sum, kOld.sum);
    EXPECT_THAT(verdict.evidence,
                HasSubstr("start at 2023-11-14 22:13:20 UTC (pid 101) ended without a stop asked for; "
                          "last lines: started 101 / segfault in 101"));
    EXPECT_EQ(std::count(verdict.evidence.begin(), verdict.evidence.end(), '|'), 2) << verdict.evidence;

    // Put back: the failed release is refused, and the copy put back tells
    // why, once.
    p.RolledBackTo(kOld, verdict.evidence);
    Probation back = f.Open();
    EXPECT_EQ(back.AtStart(sum(kOld), ++pid).kind, StartVerdict::Kind::kRun);
    auto report = back.TakeRollBackReport();
    ASSERT_TRUE(report);
    EXPECT_THAT(*report, HasSubstr("self-update to 2.0.0 rolled back: 3 abnormal ends on probation; back on 1.0.0"));
    EXPECT_FALSE(back.TakeRollBackReport());
    std::string why;
    EXPECT_TRUE(back.Refused(kNew.sum, &why));
    EXPECT_EQ(why, verdict.evidence);
    EXPECT_TRUE(f.Open().Refused(kNew.sum)) << "kept across starts";
    // The API names another release: the refusal ends.
    EXPECT_FALSE(back.Refused(std::string(64, 'c')));
    EXPECT_FALSE(f.Open().Refused(kNew.sum));
  }
}

// Two cycles, two check-ins and ten minutes since the handover, whichever
// comes last: then nothing is on probation any more.
TEST(Probation, ACopyThatProvesItselfLeavesProbation) {
  Fixture f;
  f.Open().Begin(kOld, kNew);
  Probation p = f.Open();
  ASSERT_EQ(p.AtStart(sum(kNew), 7).kind, StartVerdict::Kind::kRun);
  for (int i = 0; i < 3; ++i) {
    p.CycleDone();
    p.CheckedIn();
  }
  EXPECT_TRUE(p.State().probation) << "not ten minutes yet";
  f.clock.Advance(kProbationWindow);
  p.CheckedIn();
  EXPECT_FALSE(p.State().probation);
  EXPECT_FALSE(f.Open().State().probation);
}

// A start of another executable than the one on probation (an operator's,
// or a handover that failed after the state was written) ends it; a failed
// handover cancels it; a file that is not a state is ignored.
TEST(Probation, OnlyTheReleaseOnProbationIsCounted) {
  Fixture f;
  f.Open().Begin(kOld, kNew);
  EXPECT_EQ(f.Open().AtStart(sum(kOld), 5).kind, StartVerdict::Kind::kRun);
  EXPECT_FALSE(f.Open().State().probation);

  f.Open().Begin(kOld, kNew);
  f.Open().Cancel();
  EXPECT_FALSE(f.Open().State().probation);

  std::ofstream(f.dir.File(kProbationFile)) << "{not json";
  EXPECT_EQ(f.Open().AtStart(sum(kNew), 6).kind, StartVerdict::Kind::kRun);
}

}  // namespace
}  // namespace tq::warden::app

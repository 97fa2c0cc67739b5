#include "warden/supervisor/backoff.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace tq::warden::supervisor {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const ReleaseSpec kBad{std::string(64, 'b'), "2.0.0", "/agents/2.0.0/tq-mysql-metrics"};

// Each failure waits one step longer: the poll interval, then twice the
// last wait, up to an hour; the random part adds up to a quarter.
TEST(ReleaseBackoff, EachFailureWaitsTwiceAsLongUpToAnHour) {
  struct Case {
    double jitter;
    std::vector<core::Duration> holds;  // after the 1st, 2nd, … failure
  } cases[] = {
      {0.0,
       {seconds(15), seconds(30), minutes(1), minutes(2), minutes(4), minutes(8), minutes(16), minutes(32), minutes(60),
        minutes(60)}},
      {0.999999,
       {seconds(18), seconds(37), seconds(74), seconds(149), seconds(299), seconds(599), seconds(1199), seconds(2399),
        seconds(4499), seconds(4499)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jitter);
    testing::FakeClock clock;
    ReleaseBackoff backoff(clock, [&c] { return c.jitter; });
    for (size_t i = 0; i < c.holds.size(); ++i) {
      const HeldRelease& held = backoff.Failed("tq-mysql-metrics", kBad, "verification", "bad signature", seconds(15));
      EXPECT_EQ(held.failures, static_cast<int>(i + 1));
      EXPECT_EQ(std::chrono::duration_cast<seconds>(held.until - clock.Now()), c.holds[i]) << "failure " << i + 1;
      // Held for the whole wait, and no longer.
      const core::TimePoint until = held.until;
      clock.Set(until - std::chrono::milliseconds(1));
      EXPECT_NE(backoff.Held(kBad.sum), nullptr);
      clock.Set(until);
      EXPECT_EQ(backoff.Held(kBad.sum), nullptr) << "due again";
      ASSERT_NE(backoff.Remembered(kBad.sum), nullptr);
      EXPECT_EQ(backoff.Remembered(kBad.sum)->reason, "bad signature");
    }
  }
}

TEST(ReleaseBackoff, AReleaseTheAPINoLongerNamesIsForgotten) {
  testing::FakeClock clock;
  ReleaseBackoff backoff(clock, [] { return 0.0; });
  const ReleaseSpec other{std::string(64, 'c'), "2.0.1", "/agents/2.0.1/tq-os-metrics"};
  (void)backoff.Failed("tq-mysql-metrics", kBad, "download", "HTTP 500", seconds(15));
  (void)backoff.Failed("tq-os-metrics", other, "install", "read-only file system", seconds(15));
  EXPECT_NE(backoff.Held(kBad.sum), nullptr);
  EXPECT_EQ(backoff.Held(std::string(64, 'd')), nullptr) << "another checksum is tried at once";

  backoff.KeepOnly({other.sum});
  EXPECT_EQ(backoff.Remembered(kBad.sum), nullptr);
  ASSERT_EQ(backoff.All().size(), 1u);
  EXPECT_EQ(backoff.All()[0].program, "tq-os-metrics");
  // Named again later, it starts over from one poll interval.
  const HeldRelease& again = backoff.Failed("tq-mysql-metrics", kBad, "download", "HTTP 500", seconds(15));
  EXPECT_EQ(again.failures, 1);
  EXPECT_EQ(again.until - clock.Now(), seconds(15));
}

}  // namespace
}  // namespace tq::warden::supervisor

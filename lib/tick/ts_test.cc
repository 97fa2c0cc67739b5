/*
 * Checks the rounding, wrapping and hashing helpers of ts.h, mostly around the minute that starts
 * at 1700000040, against a digest computed separately here.
 */
#include "lib/tick/ts.h"

#include <gtest/gtest.h>

#include "lib/digest/digest.h"

namespace tq::tick {
namespace {

using namespace std::chrono_literals;

TEST(Ts, FloorCeilAndWrap) {
  EXPECT_EQ(Floor(125, 60), 120u);
  EXPECT_EQ(Ceil(125, 60), 180u);
  EXPECT_EQ(Ceil(120, 60), 120u);
  // The sum is 2^32 + 1, which wraps to 1.
  EXPECT_EQ(Add(0xFFFFFFFFu, 2), 1u);
}

TEST(Ts, RandomlyWithinNextIsTheDigestRemainder) {
  // Worked by hand: t = 1700000040 (a minute start), salt 0.
  Ts t = 1700000040;
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
                           static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
  auto md5 = digest::NewMD5();
  md5->Update(bytes, 4);
  auto sum = md5->Sum();
  std::uint32_t r = (std::uint32_t{sum[0]} << 24) | (sum[1] << 16) | (sum[2] << 8) | sum[3];
  EXPECT_EQ(RandomlyWithinNext(t, 60, {0}), t + r % 60);
  // An empty list and a salt of 0 both hash t unchanged.
  EXPECT_EQ(RandomlyWithinNext(t, 60, {}), RandomlyWithinNext(t, 60, {0}));
  // t is a multiple of 60, so t + 59 is floored back to t.
  EXPECT_EQ(RandomlyWithin(t + 59, 60, {7}), RandomlyWithinNext(t, 60, {7}));
  // Different salts spread hosts over the period (for these two, by chance, apart).
  int differing = 0;
  for (std::uint32_t salt = 1; salt < 20; ++salt)
    if (RandomlyWithinNext(t, 60, {salt}) != RandomlyWithinNext(t, 60, {0})) ++differing;
  // Two salts may share one of the 60 seconds, so not all 19 need to differ.
  EXPECT_GT(differing, 10);
}

TEST(NextBoundary, OnAndOffTheBoundary) {
  core::TimePoint on(std::chrono::seconds(1'700'000'040));
  EXPECT_EQ(NextBoundary(on, 60s), on);
  // A single nanosecond past the boundary already moves the result a whole minute on.
  EXPECT_EQ(NextBoundary(on + 1ns, 60s), on + 60s);
  EXPECT_EQ(NextBoundary(on + 59s, 1min), on + 60s);
}

}  // namespace
}  // namespace tq::tick

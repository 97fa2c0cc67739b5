/*
 * Drives Run with work that throws on a script and checks how many panics it survives or what
 * GiveUp says. All but the first test hand Run a fake clock, so the rate depends on the gaps the
 * work adds to that clock and not on the speed of the machine. The table test covers the rate
 * limit and its window, and the last test steps a second thread through its pauses.
 */
#include "lib/robust/robust.h"

#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace tq::robust {
namespace {

using namespace std::chrono_literals;

// 2023-08-28 12:38:05 UTC
const core::TimePoint kStart{std::chrono::seconds(1693226285)};

TEST(Run, ReturnsTheNumberOfSurvivedPanics) {
  EXPECT_EQ(robust::Run([] {}), 0);
  int calls = 0;
  EXPECT_EQ(robust::Run([&] {
              if (++calls <= 3) throw std::runtime_error("boom");
            }),
            3);
}

TEST(Run, PrintsEachPanicWithItsStackWhenAsked) {
  for (bool printStack : {false, true}) {
    SCOPED_TRACE(printStack);
    testing::FakeClock clock(kStart);
    std::vector<std::string> logged;
    int calls = 0;
    RunOptions opts{
        .PrintStack = printStack, .Logger = [&](std::string_view text) { logged.emplace_back(text); }, .Clock = &clock};
    EXPECT_EQ(robust::Run(
                  [&] {
                    if (++calls <= 3) throw std::runtime_error("boom " + std::to_string(calls));
                  },
                  opts),
              3);
    // The fourth call returns normally, so three panics give three texts, or none when PrintStack
    // is off. The size is asserted first because the loop below would pass on an empty vector.
    ASSERT_EQ(logged.size(), printStack ? 3u : 0u);
    for (std::size_t i = 0; i < logged.size(); ++i) {
      // rfind with position 0 matches only at the start, so it tests the prefix: the message, a
      // newline and then frame 0 of the stack.
      EXPECT_EQ(logged[i].rfind("[robust] boom " + std::to_string(i + 1) + "\n#0 ", 0), 0u) << logged[i];
    }
  }
}

// Work that panics after each delay of `gaps` (moving the fake clock first)
// and returns once they are used up.
struct Case {
  std::string name;
  double rateLimit;
  core::Duration timeout;
  std::vector<core::Duration> gaps;
  int survived;             // Run's result when it does not give up
  std::string giveUpRegex;  // the GiveUp text when it does
  int calls;
};

std::vector<core::Duration> repeat(core::Duration gap, int n) { return std::vector<core::Duration>(n, gap); }

std::vector<core::Duration> concat(std::initializer_list<std::vector<core::Duration>> parts) {
  std::vector<core::Duration> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Run, GivesUpAfterTheRateStaysAboveTheLimitForTheTimeout) {
  // Date, hour and minute stay open because they depend on the time zone the text is printed in.
  // The seconds are fixed: kStart falls on second 05, so an excess that begins 0.11s later reads
  // 05.11.
  const std::string since = R"( since \d{4}-\d\d-\d\d \d\d:\d\d:)";
  const std::vector<Case> cases = {
      {"every 10ms for 5s: the 11th starts the excess, the first 5s after it gives up", 1, 5s, repeat(10ms, 600), 0,
       "giving up after 511 errors at 100.00/sec" + since + R"(05\.11 [+-]\d{4} \S+)", 511},
      {"age 30: the first panic already counts", 1, 30s, repeat(100ms, 400), 0,
       "giving up after 301 errors at 10.00/sec" + since + R"(05\.1 [+-]\d{4} \S+)", 301},
      {"ten panics never give up, whatever their rate", 1, 5s, repeat(1ns, 10), 10, "", 11},
      {"simultaneous panics change nothing", 1, 1s, repeat(0s, 100), 100, "", 101},
      {"panics slower than the limit", 1, 1s, repeat(2s, 40), 40, "", 41},
      {"zero options mean 1/sec for 1s", 0, 0s, concat({repeat(10ms, 11), repeat(999ms, 1), repeat(10ms, 1)}), 0,
       "giving up after 13 errors at 100.00/sec" + since + R"(05\.11 [+-]\d{4} \S+)", 13},
      // Back under the limit at 2.11s; the burst at 2.12s opens a new window
      // that lasts until 3.12s.
      {"a later excess starts a new window", 1, 1s,
       concat({repeat(10ms, 11), repeat(2s, 1), repeat(10ms, 1), repeat(990ms, 1), repeat(10ms, 1)}), 0,
       "giving up after 15 errors at 100.00/sec" + since + R"(07\.12 [+-]\d{4} \S+)", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock(kStart);
    std::size_t calls = 0;
    auto work = [&] {
      // One call more than there are gaps ends the work. With ten gaps, calls 1 to 10 throw and
      // call 11 returns, which is why a surviving case expects one call more than panics.
      if (calls++ == c.gaps.size()) return;
      // The clock moves before the throw, so Run sees the panic at the end of its gap; calls was
      // already incremented, hence the index one lower.
      clock.Advance(c.gaps[calls - 1]);
      throw std::runtime_error("boom");
    };
    RunOptions opts{.RateLimit = c.rateLimit, .Timeout = c.timeout, .Clock = &clock};
    if (c.giveUpRegex.empty()) {
      EXPECT_EQ(robust::Run(work, opts), c.survived);
    } else {
      try {
        robust::Run(work, opts);
        ADD_FAILURE() << "did not give up";
      } catch (const GiveUp& e) {
        EXPECT_TRUE(std::regex_match(e.what(), std::regex(c.giveUpRegex))) << e.what();
      }
    }
    EXPECT_EQ(calls, static_cast<std::size_t>(c.calls));
  }
}

TEST(Run, PausesAfterEachPanic) {
  testing::FakeClock clock(kStart);
  int calls = 0;
  int result = -1;
  std::jthread runner([&] {
    result = robust::Run(
        [&] {
          if (++calls <= 2) throw std::runtime_error("boom");
        },
        {.RetryDelay = 1s, .Clock = &clock});
  });
  for (int i = 0; i < 2; ++i) {
    // The runner must be waiting in its pause before the clock moves. An Advance that came first
    // would not count towards that pause, and the runner would then wait for a step that never
    // comes.
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(1s);
  }
  // The join also makes result readable here without a lock.
  runner.join();
  EXPECT_EQ(result, 2);
  // Two panics cost two pauses of 1s; the normal return adds none.
  EXPECT_EQ(clock.Now(), kStart + 2s);
}

}  // namespace
}  // namespace tq::robust

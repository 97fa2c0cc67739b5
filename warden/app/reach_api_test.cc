/*
 * Runs ReachAPI over a table of scripted ping failures and checks the outcome, the pauses asked
 * for and the text printed. A real Retry does the looping, but its pause only records the
 * duration, so no case waits on a clock. Each case builds its own steps and Retry, whose lambdas
 * share the locals checked at the end.
 */
#include "warden/app/reach_api.h"

#include <deque>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace tq::warden::app {
namespace {

using namespace std::chrono_literals;

TEST(ReachAPI, TriesSleepsAndTheResolverSwitch) {
  const std::string aiFlags = "getaddrinfo: Invalid value for ai_flags";
  struct Case {
    const char* name;
    ReachSettings settings;
    std::vector<std::string> failures;  // one per try; "" succeeds
    bool reached;
    int tries;
    std::vector<core::Duration> sleeps;
    bool forced;
    std::string printed;
    int stopAtPause = 0;  // the pause (from 1) during which a signal arrives
  } cases[] = {
      {"first try", {0, 0s, false}, {""}, true, 1, {}, false, ""},
      {"down, no retries",
       {0, 0s, false},
       {"connection refused"},
       false,
       1,
       {},
       false,
       "error reaching API: connection refused\n"},
      {"down, three retries",
       {3, 10s, false},
       {"x", "x", "x", "x"},
       false,
       4,
       {10s, 10s, 10s},
       false,
       "error reaching API: x\n"},
      {"up at the third", {3, 10s, false}, {"x", "x", ""}, true, 3, {10s, 10s}, false, ""},
      {"resolver switch", {0, 10s, false}, {aiFlags, ""}, true, 2, {}, true, ""},
      {"switch only once",
       {0, 10s, false},
       {aiFlags, aiFlags},
       false,
       2,
       {},
       true,
       "error reaching API: " + aiFlags + "\n"},
      {"previous copy", {5, 10s, true}, {"x"}, false, 1, {}, false, ""},
      {"stopped while pausing", {3, 10s, false}, {"x", "x", "x", "x"}, false, 2, {10s, 10s}, false, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> failures(c.failures.begin(), c.failures.end());
    std::vector<core::Duration> sleeps;
    std::string printed;
    bool forced = false;
    ReachSteps steps{
        [&]() -> core::Status {
          // Once the script is used up a ping succeeds, so a try too many shows as a wrong reached
          // or tries value.
          std::string f = failures.empty() ? "" : failures.front();
          if (!failures.empty()) failures.pop_front();
          if (f.empty()) return core::Ok();
          return core::Fail(f);
        },
        [&] { forced = true; },
        [&](const std::string& t) { printed += t; },
    };
    bool stopped = false;
    Retry retry(
        [&](core::Duration d) {
          // Recorded before the answer is given, so the interrupted pause counts too: stopAtPause
          // = 2 expects two sleeps and two tries.
          sleeps.push_back(d);
          // The size is at least 1 here, so the default stopAtPause of 0 never matches and the
          // pause answers true.
          stopped = static_cast<int>(sleeps.size()) == c.stopAtPause;
          return !stopped;
        },
        [&] { return stopped; });
    auto out = ReachAPI(c.settings, steps, retry);
    EXPECT_EQ(out.reached, c.reached);
    EXPECT_EQ(out.stopped, c.stopAtPause != 0);
    EXPECT_EQ(out.tries, c.tries);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(forced, c.forced);
    // The step sets forced and ReachAPI sets resolverForced, so comparing both shows that the
    // report matches the call.
    EXPECT_EQ(out.resolverForced, c.forced);
    EXPECT_EQ(printed, c.printed);
  }
}

}  // namespace
}  // namespace tq::warden::app

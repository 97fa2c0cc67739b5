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
  } cases[] = {
      {"first try", {0, 0s, false}, {""}, true, 1, {}, false, ""},
      {"down, no retries", {0, 0s, false}, {"connection refused"}, false, 1, {}, false,
       "error reaching API: connection refused\n"},
      {"down, three retries", {3, 10s, false}, {"x", "x", "x", "x"}, false, 4, {10s, 10s, 10s}, false,
       "error reaching API: x\n"},
      {"up at the third", {3, 10s, false}, {"x", "x", ""}, true, 3, {10s, 10s}, false, ""},
      {"resolver switch", {0, 10s, false}, {aiFlags, ""}, true, 2, {}, true, ""},
      {"switch only once", {0, 10s, false}, {aiFlags, aiFlags}, false, 2, {}, true,
       "error reaching API: " + aiFlags + "\n"},
      {"previous copy", {5, 10s, true}, {"x"}, false, 1, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> failures(c.failures.begin(), c.failures.end());
    std::vector<core::Duration> sleeps;
    std::string printed;
    bool forced = false;
    ReachSteps steps{
        [&]() -> core::Status {
          std::string f = failures.empty() ? "" : failures.front();
          if (!failures.empty()) failures.pop_front();
          if (f.empty()) return core::Ok();
          return core::Fail(f);
        },
        [&] { forced = true; },
        [&](core::Duration d) { sleeps.push_back(d); },
        [&](const std::string& t) { printed += t; },
    };
    auto out = ReachAPI(c.settings, steps);
    EXPECT_EQ(out.reached, c.reached);
    EXPECT_EQ(out.tries, c.tries);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(forced, c.forced);
    EXPECT_EQ(out.resolverForced, c.forced);
    EXPECT_EQ(printed, c.printed);
  }
}

}  // namespace
}  // namespace tq::warden::app

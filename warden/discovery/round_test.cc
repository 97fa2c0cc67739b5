#include "warden/discovery/round.h"

#include <thread>

#include <gtest/gtest.h>

#include "lib/core/clock.h"
#include "testing/fake_clock.h"

namespace tq::warden::discovery {
namespace {

using namespace std::chrono_literals;

// Runs `step` on a task of its own; Done() tells (waiting a bounded real
// time) whether it returned, and with what.
class pending {
 public:
  explicit pending(std::function<bool()> step)
      : task_([this, step = std::move(step)] {
          result_ = step();
          done_.Fire();
        }) {}
  std::optional<bool> Done(core::Duration limit = 5s) {
    if (!done_.WaitFor(core::SystemClock(), limit)) return std::nullopt;
    return result_;
  }
  bool Returned() const { return done_.Fired(); }

 private:
  core::Notification done_;
  bool result_ = false;
  std::jthread task_;
};

struct roundParts {
  testing::FakeClock clock;
  core::Notification stopping;
  std::shared_ptr<RoundHold> hold = std::make_shared<RoundHold>();
  Round round{clock.After(kRoundBudget), stopping, hold};
};

TEST(Round, TheBudgetEndsItOnTheClock) {
  roundParts p;
  EXPECT_TRUE(p.round.Proceed());
  p.clock.Advance(kRoundBudget - 1s);
  EXPECT_FALSE(p.round.Over());
  core::Notification never;
  pending waiting([&] { return p.round.Await(never); });
  EXPECT_FALSE(waiting.Returned());
  p.clock.Advance(1s);
  EXPECT_EQ(waiting.Done(), false) << "the wait ends with the round";
  EXPECT_TRUE(p.round.Over());
  EXPECT_TRUE(p.round.OutOfTime());
  EXPECT_FALSE(p.round.Proceed());
  EXPECT_TRUE(p.round.Unheld()) << "what was found may still be registered";
}

TEST(Round, AHeldRoundWaitsUntilReleasedOrOver) {
  struct holdCase {
    const char* name;
    std::function<void(roundParts&)> then;  // what ends the hold
    bool proceeds, registers;               // what Proceed and Unheld say afterwards
  } cases[] = {
      {"released", [](roundParts& p) { p.hold->Release(); }, true, true},
      {"out of time", [](roundParts& p) { p.clock.Advance(kRoundBudget); }, false, true},
      {"stopping", [](roundParts& p) { p.stopping.Fire(); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roundParts p;
    p.hold->Hold();
    p.hold->Hold();  // held once, however often asked
    pending step([&] { return p.round.Proceed(); });
    EXPECT_FALSE(step.Returned());
    c.then(p);
    EXPECT_EQ(step.Done(), c.proceeds);
    if (c.registers && p.hold->Released().Fired()) {
      EXPECT_TRUE(p.round.Unheld());
    } else if (c.registers) {
      // Out of time but still held: the registration waits for the release.
      pending registration([&] { return p.round.Unheld(); });
      EXPECT_FALSE(registration.Returned());
      p.hold->Release();
      EXPECT_EQ(registration.Done(), true);
    } else {
      EXPECT_FALSE(p.round.Unheld());
    }
    // Whatever happened, nothing waits any more.
    p.stopping.Fire();
  }
}

TEST(Round, OneWithoutLimitsNeverEnds) {
  const Round round;
  core::Notification ready;
  ready.Fire();
  EXPECT_TRUE(round.Proceed());
  EXPECT_TRUE(round.Unheld());
  EXPECT_FALSE(round.Over());
  EXPECT_TRUE(round.Await(ready));
}

}  // namespace
}  // namespace tq::warden::discovery

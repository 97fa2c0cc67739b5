#include "lib/tick/tickers.h"

#include <gtest/gtest.h>

#include "lib/rt/loop.h"
#include "lib/tick/polytick.h"
#include "lib/tick/seconds.h"
#include "testing/fake_clock.h"

namespace tq::tick {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Moves the clock and waits until the ticking task has handled the moment
// and armed its next timer.
void step(FakeClock& clock, core::Duration d) {
  clock.Advance(d);
  ASSERT_TRUE(clock.AwaitTimers(1));
}

TEST(Ticker, KeepsOnePendingTick) {
  FakeClock clock;
  Ts start = core::TsFromTime(clock.Now());
  Ticker ticker(clock, 10s);
  ASSERT_TRUE(clock.AwaitTimers(1));
  step(clock, 10s);
  EXPECT_EQ(ticker.C()->TryRecv(), start + 10);
  for (int i = 0; i < 3; ++i) step(clock, 10s);
  EXPECT_EQ(ticker.C()->TryRecv(), start + 20) << "the oldest untaken tick stays; later ones are dropped";
  EXPECT_EQ(ticker.C()->TryRecv(), std::nullopt);
  step(clock, 25s);
  EXPECT_EQ(ticker.C()->TryRecv(), start + 65) << "a late wake-up delivers once and skips the missed periods";
  ticker.Stop();
}

TEST(RandomTicker, OneTickPerPeriodAtTheHostsSecond) {
  struct Case {
    const char* name;
    core::Duration startInMinute;
  } cases[] = {{"early in the minute", 500ms}, {"after this minute's second", 59500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ts minute = 1'700'000'040;  // a whole minute
    FakeClock clock(core::TimeFromTs(minute) + c.startInMinute);
    ClockSeconds seconds(clock);
    auto ticker = std::make_unique<RandomTicker>(seconds, clock, 60, std::vector<std::uint32_t>{0});
    auto ticks = ticker->C();
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(500ms);  // the next whole second
    ASSERT_TRUE(clock.AwaitTimers(1));

    Ts now = core::TsFromTime(clock.Now());
    Ts expected = RandomlyWithin(now, 60, {0});
    if (expected < now) expected = RandomlyWithinNext(minute + 60, 60, {0});
    std::vector<Ts> got;
    for (int i = 0; i < 200 && got.size() < 2; ++i) {
      step(clock, 1s);
      if (auto t = ticks->TryRecv()) got.push_back(*t);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[1], RandomlyWithinNext(Floor(expected, 60) + 60, 60, {0})) << "the next period's own second";
    ticker.reset();
    EXPECT_EQ(ticks->Recv(), std::nullopt) << "a ticker that goes closes its source";
  }
}

// Tickers start on a period's boundary (all hosts of a fleet at once after
// a restart): a host whose second is the boundary's, or the one after it,
// still ticks at its own second in that first period.
TEST(RandomTicker, TheFirstPeriodKeepsEveryHostsSecond) {
  const Ts period = 1'700'000'040;  // a multiple of 10
  for (Ts wanted = 0; wanted < 4; ++wanted) {
    std::uint32_t salt = 0;
    while (RandomlyWithin(period, 10, {salt}) != period + wanted) ++salt;
    SCOPED_TRACE(::testing::Message() << "second " << wanted << " (salt " << salt << ")");
    FakeClock clock(core::TimeFromTs(period));
    ClockSeconds seconds(clock);
    RandomTicker ticker(seconds, clock, 10, {salt});
    auto ticks = ticker.C();
    ASSERT_TRUE(clock.AwaitTimers(1));
    std::optional<Ts> got = ticks->TryRecv();
    for (int i = 0; i < 20 && !got; ++i) {
      step(clock, 1s);
      got = ticks->TryRecv();
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, period + wanted);
  }
}

// Every ticker of the program on the loop's one timer: the loop wakes once a
// second whatever their number, and a consumer only on its own ticks.
TEST(RandomTicker, TickersShareTheLoopsSecond) {
  FakeClock clock(core::TimeFromTs(1'700'000'040));
  auto loop = *rt::Loop::Make(clock);
  LoopSeconds seconds(*loop);
  std::vector<std::unique_ptr<RandomTicker>> tickers;
  for (std::uint32_t salt = 0; salt < 5; ++salt)
    tickers.push_back(std::make_unique<RandomTicker>(seconds, clock, 10, std::vector<std::uint32_t>{salt}));
  std::vector<int> delivered(tickers.size());
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(loop->NextDeadline(), clock.Now() + 1s) << "one deadline for all";
    clock.Advance(1s);
    EXPECT_EQ(loop->RunReady(), 1u);
    for (size_t t = 0; t < tickers.size(); ++t) delivered[t] += tickers[t]->C()->TryRecv() ? 1 : 0;
  }
  for (size_t t = 0; t < tickers.size(); ++t) EXPECT_EQ(delivered[t], 3) << "ticker " << t << ": once per period";
  tickers.clear();
  EXPECT_EQ(loop->RunReady(), 0u);
}

// A service may outlive the program's seconds (a registry keeps it): its
// ticker then ticks no more, and goes without touching the source.
TEST(RandomTicker, MayOutliveItsSource) {
  FakeClock clock(core::TimeFromTs(1'700'000'040));
  std::unique_ptr<RandomTicker> ticker;
  {
    ClockSeconds seconds(clock);
    ticker = std::make_unique<RandomTicker>(seconds, clock, 10, std::vector<std::uint32_t>{0});
  }
  auto ticks = ticker->C();
  ticker.reset();
  while (ticks->TryRecv()) {
  }
  EXPECT_EQ(ticks->Recv(), std::nullopt) << "closed with the ticker";
}

class PolyTickTest : public ::testing::Test {
 protected:
  FakeClock clock;  // on a whole second: offset 0 needs no initial wait
  std::unique_ptr<PolyTicker> ticker;
  void SetUp() override {
    ticker = std::make_unique<PolyTicker>(clock, 1s, 0s);
    ASSERT_TRUE(clock.AwaitTimers(1));
  }
  static int drain(const std::shared_ptr<core::Channel<core::TimePoint>>& ch) { return ch->TryRecv() ? 1 : 0; }
};

TEST_F(PolyTickTest, PeriodsOffsetsAndSilence) {
  auto idle = ticker->Subscribe("idle");  // never calls C
  auto poll = ticker->Subscribe("ConfigPoll");
  auto ch = poll->C();
  poll->SetPeriod(3, -1);
  std::vector<int> received;
  for (int i = 0; i < 7; ++i) {
    step(clock, 1s);
    received.push_back(drain(ch));
  }
  EXPECT_EQ(received, (std::vector<int>{1, 0, 0, 1, 0, 0, 1}));

  poll->SetPeriod(2, 0);  // the next delivery two base ticks later
  received.clear();
  for (int i = 0; i < 4; ++i) {
    step(clock, 1s);
    received.push_back(drain(ch));
  }
  EXPECT_EQ(received, (std::vector<int>{0, 1, 0, 1}));

  poll->SetPeriod(0, 0);
  for (int i = 0; i < 5; ++i) step(clock, 1s);
  EXPECT_EQ(drain(ch), 0);
  poll->SetPeriod(1, -1);
  step(clock, 1s);
  EXPECT_EQ(drain(ch), 1);
  EXPECT_EQ(drain(idle->C()), 0) << "ticks start only after the first C";
}

TEST_F(PolyTickTest, ResubscribeStopAndFinish) {
  auto first = ticker->Subscribe("ConfigPoll");
  auto firstCh = first->C();
  auto second = ticker->Subscribe("ConfigPoll");
  EXPECT_EQ(firstCh->Recv(), std::nullopt) << "the replaced subscriber's source is closed";
  auto ch = second->C();
  ticker->Stop();
  EXPECT_TRUE(core::WaitAny({ch.get()}) == 0);
  while (ch->TryRecv()) {
  }
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_FALSE(ticker->Finished().Fired());
  second->Unsubscribe();
  EXPECT_TRUE(ticker->Finished().Fired());
  auto late = ticker->Subscribe("late");
  EXPECT_EQ(late->C()->Recv(), std::nullopt);
}

}  // namespace
}  // namespace tq::tick

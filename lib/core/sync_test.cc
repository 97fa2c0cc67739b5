#include <atomic>
#include <thread>
#include <vector>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/core/channel.h"
#include "lib/core/clock.h"
#include "lib/core/notification.h"
#include "testing/fake_clock.h"

namespace tq::core {
namespace {

TEST(Notification, FiresOnceForEveryWaiter) {
  Notification s;
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      s.Wait();
      ++woken;
    });
  s.Fire();
  s.Fire();  // idempotent
  waiters.clear();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(s.Fired());
  Notification copy = s;
  EXPECT_TRUE(copy.Fired());
}

TEST(Notification, WaitForUsesTheInjectedClock) {
  testing::FakeClock clock;
  Notification s;
  std::atomic<bool> result{true};
  std::jthread waiter([&] { result = s.WaitFor(clock, 10s); });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(9s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  waiter.join();
  EXPECT_FALSE(result);

  std::jthread second([&] { result = s.WaitFor(clock, 10s); });
  ASSERT_TRUE(clock.AwaitTimers(1));
  s.Fire();
  second.join();
  EXPECT_TRUE(result);
}

TEST(Channel, BoundedSendsAndCloseDrains) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChannelStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), ChannelStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), ChannelStatus::kFull);
  ch.Close();
  EXPECT_EQ(ch.TrySend(4), ChannelStatus::kClosed);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, ProducersAndConsumerKeepEveryValue) {
  Channel<int> ch(3);
  constexpr int kPerProducer = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ch.Send(p * kPerProducer + i);
    });
  long sum = 0;
  for (int i = 0; i < 3 * kPerProducer; ++i) sum += *ch.Recv();
  const long n = 3 * kPerProducer;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Channel, RecvOrStopsOnCancel) {
  Channel<int> ch(1);
  Notification quit;
  int out = 0;
  std::jthread sender([&] { ch.Send(7); });
  EXPECT_EQ(ch.RecvOr(quit, &out), ChannelStatus::kOk);
  EXPECT_EQ(out, 7);
  std::jthread canceller([&] { quit.Fire(); });
  EXPECT_EQ(ch.RecvOr(quit, &out), ChannelStatus::kCancelled);
}

TEST(Channel, SendOrWaitsForRoomOrCancel) {
  Channel<int> ch(1);
  Notification quit;
  EXPECT_EQ(ch.SendOr(1, quit), ChannelStatus::kOk);
  std::jthread taker([&] { ch.Recv(); });
  EXPECT_EQ(ch.SendOr(2, quit), ChannelStatus::kOk);
  std::jthread canceller([&] { quit.Fire(); });
  EXPECT_EQ(ch.SendOr(3, quit), ChannelStatus::kCancelled);
  EXPECT_EQ(ch.TryRecv(), 2);
}

TEST(WaitAny, ReportsTheFirstReadySource) {
  Notification a, b;
  Channel<int> ch(1);
  b.Fire();
  EXPECT_EQ(WaitAny({&a, &b, &ch}), 1u);
  Notification c;
  std::jthread t([&] { ch.TrySend(1); });
  EXPECT_EQ(WaitAny({&c, &ch}), 1u);
}

TEST(FakeClock, FiresTimersInOrderOnlyWhenDue) {
  testing::FakeClock clock;
  auto start = clock.Now();
  Notification late = clock.After(3s);
  Notification early = clock.After(1s);
  Notification now = clock.After(0s);
  EXPECT_TRUE(now.Fired());
  clock.Advance(1s);
  EXPECT_TRUE(early.Fired());
  EXPECT_FALSE(late.Fired());
  clock.Advance(2s);
  EXPECT_TRUE(late.Fired());
  EXPECT_EQ(clock.Now() - start, 3s);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The wall clock's timers are deadlines that every kind of wait honours by
// itself: no thread fires them.
TEST(SystemClock, TimersEndEveryKindOfWaitWithoutAThread) {
  const auto threads = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };
  const int before = threads();
  auto begin = std::chrono::steady_clock::now();
  Notification timer = SystemClock().After(20ms);
  EXPECT_FALSE(timer.Fired());
  timer.Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 20ms);
  EXPECT_TRUE(timer.Fired());

  Notification never;
  EXPECT_FALSE(never.WaitFor(SystemClock(), 5ms));
  Channel<int> empty(1);
  Notification second = SystemClock().After(5ms);
  EXPECT_EQ(WaitAny({&empty, &second}), 1u);
  Channel<int> full(1);
  ASSERT_EQ(full.TrySend(1), ChannelStatus::kOk);
  EXPECT_EQ(full.SendOr(2, SystemClock().After(5ms)), ChannelStatus::kCancelled);
  // Fired by hand before its deadline, a timer is fired at once.
  Notification early = SystemClock().After(std::chrono::hours(1));
  early.Fire();
  EXPECT_EQ(WaitAny({&empty, &early}), 1u);
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace tq::core

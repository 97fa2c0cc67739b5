/*
 * Checks the loop's order, cancellation and deadlines, mostly without a second thread: a test
 * advances the fake clock, calls RunReady and compares the number of callbacks with what they
 * recorded. The two tests at the end use Run itself, one with posts from another thread and one
 * with a callback that throws.
 */
#include "lib/rt/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/rt/threads.h"
#include "testing/fake_clock.h"

namespace tq::rt {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// A fake clock on a whole second, and a loop reading it.
struct LoopTest : ::testing::Test {
  FakeClock clock{core::TimePoint(std::chrono::seconds(1'700'000'000))};
  // Declared after the clock, so it is destroyed before the clock it refers to.
  std::unique_ptr<Loop> loop = *Loop::Make(clock);
  std::vector<std::string> ran;
};

TEST_F(LoopTest, TimersRunInTheOrderOfTheirDeadlinesOnceDue) {
  Timer late = loop->After(300ms, [&] { ran.push_back("300ms"); });
  Timer early = loop->After(100ms, [&] { ran.push_back("100ms"); });
  Timer tie = loop->After(100ms, [&] { ran.push_back("100ms, set later"); });
  Timer dropped = loop->After(200ms, [&] { ran.push_back("cancelled"); });
  EXPECT_EQ(loop->NextDeadline(), clock.Now() + 100ms);

  EXPECT_EQ(loop->RunReady(), 0u) << "nothing is due yet";
  dropped.Cancel();
  // One millisecond short of the first deadline, so nothing runs; the next step lands exactly on
  // it and both 100ms timers run.
  clock.Advance(99ms);
  EXPECT_EQ(loop->RunReady(), 0u);
  clock.Advance(1ms);
  EXPECT_EQ(loop->RunReady(), 2u);
  EXPECT_FALSE(early.Pending());
  EXPECT_TRUE(late.Pending());
  // Now 1.1s after the start: the 300ms timer is overdue and runs once, while the cancelled 200ms
  // one is gone.
  clock.Advance(1s);
  EXPECT_EQ(loop->RunReady(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"100ms", "100ms, set later", "300ms"}));
  EXPECT_EQ(loop->NextDeadline(), std::nullopt);
}

TEST_F(LoopTest, ADroppedHandleCancelsAndATimerSetForNowWaitsForTheNextPass) {
  {
    Timer gone = loop->After(1s, [&] { ran.push_back("dropped"); });
  }
  // Lives outside the callback because a handle local to it would cancel the new timer on return.
  Timer again;
  Timer first = loop->After(1s, [&] {
    ran.push_back("first");
    // Set during the pass for a moment already due: the pass still ends.
    again = loop->After(0s, [&] { ran.push_back("again"); });
  });
  clock.Advance(1s);
  EXPECT_EQ(loop->RunReady(), 1u);
  EXPECT_EQ(loop->RunReady(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "again"}));
}

TEST_F(LoopTest, EverySubscriberOfTheSecondsSharesOneDeadlineOnTheWholeSecond) {
  clock.Advance(250ms);
  std::vector<core::TimePoint> a, b;
  Timer first = loop->EverySecond([&](core::TimePoint t) { a.push_back(t); });
  Timer second = loop->EverySecond([&](core::TimePoint t) { b.push_back(t); });
  // Set at 0.25s past the start, so it is due at 2.75s.
  Timer backoff = loop->After(2500ms, [] {});
  const core::TimePoint whole = core::TimePoint(std::chrono::seconds(1'700'000'001));
  EXPECT_EQ(loop->NextDeadline(), whole) << "one deadline for both subscribers";

  clock.Advance(750ms);
  EXPECT_EQ(loop->RunReady(), 2u);
  EXPECT_EQ(loop->NextDeadline(), whole + 1s) << "not the second that just ran";
  // A busy loop skips the seconds it missed rather than making them up.
  clock.Advance(3s + 400ms);
  EXPECT_EQ(loop->RunReady(), 3u) << "the back-off timer and one tick for each subscriber";
  EXPECT_EQ(a, (std::vector<core::TimePoint>{whole, whole + 1s}));
  EXPECT_EQ(b, a);
  EXPECT_EQ(loop->NextDeadline(), whole + 4s);

  first.Cancel();
  second.Cancel();
  EXPECT_EQ(loop->NextDeadline(), std::nullopt) << "no subscriber: the loop sleeps";
}

TEST_F(LoopTest, AWatchedDescriptorRunsItsCallbackWhileReadable) {
  core::UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int seen = 0;
  // Declared ahead of the callback, which cancels it by reference, and after the descriptor, so
  // the watch is dropped before the descriptor goes.
  Watch watch;
  auto made = loop->WatchFd(event.Get(), [&] {
    std::uint64_t n;
    // Reading empties the eventfd; otherwise it would stay readable and the callback would run
    // again in the next pass.
    ASSERT_EQ(::read(event.Get(), &n, sizeof n), static_cast<ssize_t>(sizeof n));
    if (++seen == 2) watch.Cancel();
  });
  ASSERT_TRUE(made) << made.error().Message();
  watch = std::move(*made);
  EXPECT_EQ(loop->RunReady(), 0u);
  const std::uint64_t one = 1;
  // The third write makes the descriptor readable again, but the second callback has dropped the
  // watch, so seen stays at 2.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(event.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    (void)loop->RunReady();
  }
  EXPECT_EQ(seen, 2) << "not called once the watch was dropped";
  EXPECT_FALSE(watch.Active());
}

TEST(Loop, PostsFromOtherThreadsRunOnTheLoopInOrderUntilStopped) {
  FakeClock clock;
  auto loop = *Loop::Make(clock);
  // Must outlive its threads, since each lowers the live count as it ends.
  Threads threads;
  std::vector<int> got;
  std::thread::id ranOn;
  bool inLoop = false;
  Thread runner = threads.Start("loop", [&](std::stop_token) { loop->Run(); });
  {
    // The end of this block joins the poster, so all its posts are queued by then.
    Thread poster = threads.Start("poster", [&](std::stop_token) {
      for (int i = 0; i < 1000; ++i) loop->Post([&got, i] { got.push_back(i); });
      loop->Post([&] {
        ranOn = std::this_thread::get_id();
        inLoop = loop->InLoop();
        // Posted last, so the thousand functions before it have run when the loop stops. The
        // runner's body ignores its stop token and ends only through this.
        loop->Stop();
      });
    });
  }
  runner.Join();
  EXPECT_EQ(threads.Live(), 0u);
  // Asserted before the loop below indexes up to 999; reading got is fine without a lock because
  // the runner has been joined.
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
  EXPECT_TRUE(inLoop);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(loop->InLoop());
}

TEST(Loop, ACallbacksExceptionEndsRun) {
  FakeClock clock;
  auto loop = *Loop::Make(clock);
  // Posted before Run starts, so it waits in the inbox and throws in the first pass, on this
  // thread.
  loop->Post([] { throw std::runtime_error("broken"); });
  EXPECT_THROW(loop->Run(), std::runtime_error);
}

}  // namespace
}  // namespace tq::rt

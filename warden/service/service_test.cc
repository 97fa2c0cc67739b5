#include "warden/service/service.h"

#include <atomic>

#include <gtest/gtest.h>

#include "lib/core/clock.h"

namespace tq::warden::service {
namespace {

using namespace std::chrono_literals;

// Waits (real time, bounded) for the next value of `ch`.
template <class T>
std::optional<T> next(core::Channel<T>& ch, core::Duration limit = 5s) {
  T v{};
  auto timer = core::SystemClock().After(limit);
  if (ch.RecvOr(timer, &v) != core::ChannelStatus::kOk) return std::nullopt;
  return v;
}

// A TsTimed whose tick source the test feeds and whose calls it observes.
struct Probe {
  tick::TickSource source = std::make_shared<core::Channel<core::Ts>>(1);
  core::Channel<core::Ts> ticks{16};
  std::atomic<int> starts{0}, stops{0};
  core::Notification startMayReturn;
  bool throwOnFirstTick = false;
  rt::Threads threads;

  Probe() { startMayReturn.Fire(); }
  std::unique_ptr<TsTimed> Make(std::optional<robust::RunOptions> opts = std::nullopt) {
    return std::make_unique<TsTimed>(
        threads, "probe",
        [this](core::Notification quit) -> tick::TickSource {
          ++starts;
          if (core::WaitAny({&startMayReturn, &quit}) == 1) return nullptr;
          return source;
        },
        [this] { ++stops; },
        [this](core::Ts t) {
          if (throwOnFirstTick) {
            throwOnFirstTick = false;
            throw std::runtime_error("tick failed");
          }
          ticks.TrySend(t);
        },
        opts);
  }
};

TEST(TsTimed, StartTickStopAndRestart) {
  Probe p;
  auto timed = p.Make();
  timed->Stop();  // stopped: nothing happens
  timed->Suspend();
  timed->Resume();
  timed->Start();
  timed->Start();  // one runner only
  p.source->Send(100);
  EXPECT_EQ(next(p.ticks), 100u);
  timed->Stop();
  EXPECT_EQ(p.starts, 1);
  EXPECT_EQ(p.stops, 1);
  timed->Start();
  p.source->Send(101);
  EXPECT_EQ(next(p.ticks), 101u);
  timed->Stop();
  EXPECT_EQ(p.stops, 2);
}

TEST(TsTimed, SuspendedBeforeTheStartReturnsMeansNoTicks) {
  Probe p;
  p.startMayReturn = core::Notification();
  auto timed = p.Make();
  timed->Start();
  timed->Suspend();  // taken while the start function still runs
  p.startMayReturn.Fire();
  p.source->Send(1);
  EXPECT_EQ(next(p.ticks, 50ms), std::nullopt);
  timed->Resume();
  EXPECT_EQ(next(p.ticks), 1u);
  timed->Suspend();
  p.source->Send(2);
  EXPECT_EQ(next(p.ticks, 50ms), std::nullopt);
  timed->Resume();
  EXPECT_EQ(next(p.ticks), 2u);
  timed->Stop();
}

// A service's Suspend and Resume come from another task (the supervisor
// around its look at the agent list), which must not wait for a tick that
// may run for long.
TEST(TsTimed, SuspendAndResumeDoNotWaitForARunningTick) {
  tick::TickSource source = std::make_shared<core::Channel<core::Ts>>(1);
  core::Notification inFirstTick, firstTickMayEnd;
  std::atomic<bool> suspended{false};
  core::Channel<std::pair<core::Ts, bool>> ran{4};  // each tick, and whether it came while suspended
  rt::Threads threads;
  TsTimed timed(
      threads, "timed", [&](core::Notification) { return source; }, nullptr,
      [&](core::Ts t) {
        ran.TrySend({t, suspended.load()});
        if (t != 1) return;
        inFirstTick.Fire();
        firstTickMayEnd.Wait();
      },
      std::nullopt);
  timed.Start();
  source->Send(1);
  ASSERT_TRUE(inFirstTick.WaitFor(core::SystemClock(), 5s));
  core::Notification returned;
  std::jthread caller([&] {
    timed.Suspend();
    suspended = true;
    source->Send(2);  // falls due while suspended
    returned.Fire();
  });
  const bool prompt = returned.WaitFor(core::SystemClock(), 5s);
  firstTickMayEnd.Fire();
  ASSERT_TRUE(prompt) << "Suspend waited for the tick";
  caller.join();
  EXPECT_EQ(next(ran), std::make_pair(core::Ts{1}, false));
  suspended = false;
  timed.Resume();
  EXPECT_EQ(next(ran), std::make_pair(core::Ts{2}, false)) << "held back until Resume";
  timed.Stop();
}

TEST(TsTimed, StopDuringALongStart) {
  Probe p;
  p.startMayReturn = core::Notification();
  auto timed = p.Make();
  timed->Start();
  timed->Stop();  // the start function sees quit and gives up
  EXPECT_EQ(p.stops, 1);
}

TEST(TsTimed, APanickingTickIsSurvivedUnderTheRunner) {
  Probe p;
  p.throwOnFirstTick = true;
  robust::RunOptions opts;
  opts.RateLimit = 100;
  auto timed = p.Make(opts);
  timed->Start();
  p.source->Send(1);
  p.source->Send(2);
  EXPECT_EQ(next(p.ticks), 2u);
  timed->Stop();
}

TEST(Set, RunsEveryMemberAtOnce) {
  // Each member waits in Start until all have entered it: a set that ran
  // them one by one would never finish.
  struct Member : Service {
    std::atomic<int>* entered;
    core::Notification* all;
    int count;
    void Init() override {}
    void Start() override {
      if (++*entered == count) all->Fire();
      all->Wait();
    }
    void Stop() override {}
  };
  std::atomic<int> entered{0};
  core::Notification all;
  rt::Threads threads;
  Set set(threads);
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_shared<Member>();
    m->entered = &entered;
    m->all = &all;
    m->count = 3;
    set.Add(m);
    set.Add(m);  // a set holds a member once
  }
  EXPECT_EQ(set.Size(), 3u);
  set.Start();
  EXPECT_EQ(entered, 3);
}

}  // namespace
}  // namespace tq::warden::service

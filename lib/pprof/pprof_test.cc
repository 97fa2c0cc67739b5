#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "lib/pprof/cpu_sampler.h"
#include "lib/pprof/heap_sampler.h"
#include "testing/profile_reader.h"

namespace tq::pprof {
namespace {

bool profilingTimerArmed() {
  itimerval now{};
  getitimer(ITIMER_PROF, &now);
  return now.it_value.tv_sec != 0 || now.it_value.tv_usec != 0;
}

TEST(CpuSampler, FindsTheFunctionThatBurnsTheTime) {
  if (auto why = testing::ProfileReaderUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct sigaction before {};
  sigaction(SIGPROF, nullptr, &before);
  auto sampler = CpuSampler::Start(1024);
  ASSERT_TRUE(sampler) << sampler.error().Message();
  EXPECT_TRUE(profilingTimerArmed());
  // The timer and signal are the process's: a second sampler is refused.
  auto second = CpuSampler::Start(1024);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "cpu profiling already in use");

  testing::BurnCpuForProfiles(0.4);
  const std::string raw = (*sampler)->Stop(1700000000000000000, 400000000);
  // Off means off: no timer left, the signal's disposition as it was.
  EXPECT_FALSE(profilingTimerArmed());
  struct sigaction after {};
  sigaction(SIGPROF, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  auto profile = testing::DecodeProfile(raw);
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_EQ(profile->sampleTypes, (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  EXPECT_EQ(profile->periodType, "cpu/nanoseconds");
  EXPECT_EQ(profile->period, 10000000);
  std::int64_t samples = 0;
  for (const auto& s : profile->samples) samples += s.values.at(0);
  // 0.4 s of CPU at 100 samples per second.
  EXPECT_GE(samples, 20);
  const std::int64_t hot = profile->Total("BurnCpuForProfiles", 0);
  EXPECT_GE(hot * 10, samples * 8) << hot << " of " << samples;
  // The hot function is seen from its caller too.
  bool calledFromTest = false;
  for (const auto& s : profile->samples) {
    const auto stack = profile->Stack(s);
    for (std::size_t i = 0; i + 1 < stack.size(); ++i)
      calledFromTest |= stack[i].find("BurnCpuForProfiles") != std::string::npos &&
                        stack[i + 1].find("FindsTheFunctionThatBurnsTheTime") != std::string::npos;
  }
#if !defined(__SANITIZE_THREAD__)
  // (ThreadSanitizer runs signal handlers later, from its own frames, so
  // only the interrupted address is known there.)
  EXPECT_TRUE(calledFromTest);
#endif
  ASSERT_FALSE(profile->mappingFiles.empty());

  // Once stopped, another may start.
  sampler->reset();
  auto again = CpuSampler::Start(1);
  ASSERT_TRUE(again) << again.error().Message();
  auto empty = testing::DecodeProfile((*again)->Stop(0, 0));
  ASSERT_TRUE(empty) << empty.error().Message();
}

[[gnu::noinline]] void AllocateBlocksThatStay(std::vector<std::unique_ptr<char[]>>& kept) {
  for (int i = 0; i < 100; ++i) kept.emplace_back(new char[65536]);
}

[[gnu::noinline]] void AllocateBlocksThatGo() {
  for (int i = 0; i < 100; ++i) {
    std::unique_ptr<char[]> gone(new char[65536]);
    // Keeps the compiler from eliding the allocation.
    asm volatile("" : : "r"(gone.get()) : "memory");
  }
}

TEST(HeapSampler, SeparatesWhatIsStillHeldFromWhatWasFreed) {
  if (auto why = testing::ProfileReaderUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(heap::SetSamplingRate(heap::kDefaultSamplingRate), 0);
  std::vector<std::unique_ptr<char[]>> kept;
  kept.reserve(100);
  AllocateBlocksThatStay(kept);
  AllocateBlocksThatGo();
  const std::string raw = heap::Profile(1700000000000000000, 1000000000);
  EXPECT_EQ(heap::SetSamplingRate(0), heap::kDefaultSamplingRate);
  EXPECT_EQ(heap::Dropped(), 0u);

  auto profile = testing::DecodeProfile(raw);
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_EQ(profile->sampleTypes, (std::vector<std::string>{"alloc_objects/count", "alloc_space/bytes",
                                                            "inuse_objects/count", "inuse_space/bytes"}));
  EXPECT_EQ(profile->periodType, "space/bytes");
  EXPECT_EQ(profile->period, heap::kDefaultSamplingRate);
  // Blocks of 64 KiB are each all but certain to be sampled at one sample
  // per 4 KiB; the scaled figures are then the true ones, give or take.
  constexpr std::int64_t kBytes = 100 * 65536;
  struct Case {
    const char* function;
    std::size_t value;
    std::int64_t expected;
  } cases[] = {
      {"AllocateBlocksThatStay", 0, 100},    {"AllocateBlocksThatStay", 1, kBytes}, {"AllocateBlocksThatStay", 2, 100},
      {"AllocateBlocksThatStay", 3, kBytes}, {"AllocateBlocksThatGo", 1, kBytes},   {"AllocateBlocksThatGo", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " value " + std::to_string(c.value));
    const std::int64_t total = profile->Total(c.function, c.value);
    EXPECT_GE(total, c.expected * 9 / 10);
    EXPECT_LE(total, c.expected * 11 / 10 + 1);
  }

  // With the rate back at 0 nothing more is recorded.
  AllocateBlocksThatGo();
  auto after = testing::DecodeProfile(heap::Profile(0, 0));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->samples.empty());
}

}  // namespace
}  // namespace tq::pprof

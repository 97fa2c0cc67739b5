/*
 * Tests the option parser by itself, then the whole service against an API inside the process.
 * Time is a fake clock: a test waits until the service's ticker has set its timer, advances 30
 * seconds, and polls the API until the upload appears. The uploaded data is then decoded to see
 * which functions it names.
 */
#include "warden/profiling/profile_service.h"

#include <time.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "testing/api_fixture.h"
#include "testing/fake_clock.h"
#include "testing/profile_reader.h"
#include "testing/subprocess.h"

namespace tq::warden::profiling {
namespace {

using testing::Eventually;

TEST(ParseProfiling, RefusesWhatIsNotTypeSlashDuration) {
  struct Case {
    const char* text;
    const char* error;  // "" when accepted
  } cases[] = {
      {"cpu/30s", ""},
      {"heap/1m30s", ""},
      {"", "option '' isn't type/duration"},
      {"cpu", "option 'cpu' isn't type/duration"},
      {"cpu/30s/1m", "option 'cpu/30s/1m' isn't type/duration"},
      {"mem/30s", "bad type in 'mem/30s'"},
      {"/30s", "bad type in '/30s'"},
      {"CPU/30s", "bad type in 'CPU/30s'"},
      {"cpu/0s", "bad duration in 'cpu/0s': must be greater than zero"},
      {"cpu/-5s", "bad duration in 'cpu/-5s': must be greater than zero"},
      {"cpu/", "bad duration in 'cpu/': "},
      {"heap/30", "bad duration in 'heap/30': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseProfiling(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed) << parsed.error().Message();
    } else {
      ASSERT_FALSE(parsed);
      // Only the beginning is compared, because for "cpu/" and "heap/30" the reason after the
      // colon comes from the duration parser.
      EXPECT_EQ(parsed.error().Message().substr(0, std::string(c.error).size()), c.error);
    }
  }
  auto parsed = ParseProfiling("heap/1m30s");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "heap");
  EXPECT_EQ(parsed->interval, std::chrono::seconds(90));
}

// The name returned here must come back as the "agent" of each upload.
struct FakeConfig : config::ProfilingConfig {
  std::string AppName() const override { return "tq-warden"; }
};

// Kept out of line so that it has a stack frame of its own, by which the heap profile can name it.
[[gnu::noinline]] void HoldProfiledBlocks(std::vector<std::unique_ptr<char[]>>& kept) {
  for (int i = 0; i < 50; ++i) kept.emplace_back(new char[32768]);
}

class ProfileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test runs without a way to decode
    // profiles.
    if (auto why = testing::ProfileReaderUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(api.Started());
  }

  // Gives null when the text is refused, so callers assert the result before using it. All
  // services report as host 7.
  std::shared_ptr<ProfileService> make(const std::string& text) {
    auto service = NewProfileService(7, cfg, text, api.Client().Agents(), clock, threads);
    EXPECT_TRUE(service) << service.error().Message();
    return service ? *service : nullptr;
  }
  nlohmann::json profiles() { return api.State()["profiles"]; }
  // Moves past one interval once the service's ticker waits for it.
  void nextInterval() {
    // Advancing before the timer is set would move the clock without causing a tick.
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(std::chrono::seconds(30));
  }

  testing::InProcessAPI api;
  // The service keeps references to the clock and the configuration. Tests hold it in a local
  // variable, so it is gone before these members are.
  testing::FakeClock clock;
  rt::Threads threads;
  FakeConfig cfg;
};

TEST_F(ProfileServiceTest, UploadsACpuProfileEachIntervalNamingTheHotFunction) {
  auto service = make("cpu/30s");
  ASSERT_TRUE(service);
  service->Init();
  service->Start();
  // The service starts its profiler before it creates the ticker, so a waiting timer means that
  // the work below is recorded.
  ASSERT_TRUE(clock.AwaitTimers(1));
  testing::BurnCpuForProfiles(0.3);
  nextInterval();
  ASSERT_TRUE(Eventually([&] { return profiles().size() == 1; }));
  const auto sent = profiles()[0];
  EXPECT_EQ(sent["host"], 7);
  EXPECT_EQ(sent["agent"], "tq-warden");
  EXPECT_EQ(sent["kind"], "cpu");
  auto profile = testing::DecodeUploadedProfile(sent["data"].get<std::string>());
  ASSERT_TRUE(profile) << profile.error().Message();
  // A lower bound only, as the number of samples depends on the CPU time really received.
  EXPECT_GE(profile->Total("BurnCpuForProfiles", 0), 15);

  // The next interval is recorded afresh.
  nextInterval();
  ASSERT_TRUE(Eventually([&] { return profiles().size() == 2; }));
  auto second = testing::DecodeUploadedProfile(profiles()[1]["data"].get<std::string>());
  ASSERT_TRUE(second) << second.error().Message();
  // No work was done in this interval, so a sample of the function here would be left over from
  // the first.
  EXPECT_EQ(second->Total("BurnCpuForProfiles", 0), 0);

  // Stopping between ticks uploads nothing for the unfinished interval.
  service->Stop();
  // Ten more intervals pass, yet the count stays at two.
  clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(profiles().size(), 2u);
}

TEST_F(ProfileServiceTest, UploadsHeapProfilesOfWhatIsHeld) {
  auto service = make("heap/30s");
  ASSERT_TRUE(service);
  service->Start();
  // Recording has begun once the service waits for its first tick.
  ASSERT_TRUE(clock.AwaitTimers(1));
  std::vector<std::unique_ptr<char[]>> kept;
  // Reserved beforehand, so that the vector does not grow inside HoldProfiledBlocks and add its
  // own memory to the total.
  kept.reserve(50);
  HoldProfiledBlocks(kept);
  nextInterval();
  ASSERT_TRUE(Eventually([&] { return profiles().size() == 1; }));
  service->Stop();
  EXPECT_EQ(profiles()[0]["kind"], "heap");
  auto profile = testing::DecodeUploadedProfile(profiles()[0]["data"].get<std::string>());
  ASSERT_TRUE(profile) << profile.error().Message();
  const std::int64_t held = profile->Total("HoldProfiledBlocks", 3);
  // 50 blocks of 32768 bytes are 1,638,400. The profile is an estimate, so ten percent either way
  // is allowed: 1,474,560 to 1,802,240.
  EXPECT_GE(held, 50 * 32768 * 9 / 10);
  EXPECT_LE(held, 50 * 32768 * 11 / 10);
}

TEST_F(ProfileServiceTest, AFailedStartUploadsAnEmptyProfileAndGoesOn) {
  // The CPU timer is the process's: a sampler already running makes the
  // service's start fail.
  auto busy = pprof::CpuSampler::Start(16);
  ASSERT_TRUE(busy);
  auto service = make("cpu/30s");
  ASSERT_TRUE(service);
  service->Start();
  // The tick comes although no recording runs, because the service creates its ticker even after a
  // failed start.
  nextInterval();
  ASSERT_TRUE(Eventually([&] { return profiles().size() == 1; }));
  EXPECT_EQ(profiles()[0]["data"], "");
  // Once the timer is free again, the start after the next tick succeeds.
  busy->reset();
  nextInterval();
  ASSERT_TRUE(Eventually([&] { return profiles().size() == 2; }));
  nextInterval();
  ASSERT_TRUE(Eventually([&] { return profiles().size() == 3; }));
  service->Stop();
  EXPECT_EQ(profiles()[1]["data"], "");
  // A tick sends what the start before it recorded, so a start that works in the second tick shows
  // only in the third upload.
  EXPECT_NE(profiles()[2]["data"], "");
}

}  // namespace
}  // namespace tq::warden::profiling

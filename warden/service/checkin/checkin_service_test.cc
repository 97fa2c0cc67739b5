/*
 * Runs the check-in service against an in-process API on a fake clock, so check-in times can be
 * compared exactly. Init must produce the first check-in; the clock is then stepped to a second
 * the test computes itself, where the next must appear. AwaitTimers comes before each step so that
 * the service's threads are already waiting on the clock.
 */
#include "warden/service/checkin/checkin_service.h"

#include <gtest/gtest.h>

#include "lib/ident/ident.h"
#include "lib/tick/ts.h"
#include "testing/api_fixture.h"
#include "testing/fake_clock.h"
#include "testing/fake_io.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "warden/config/options.h"

namespace tq::warden::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(CheckinService, FirstCheckinAtInitThenOnePerIntervalAtTheHostsSecond) {
  testing::InProcessAPI dev;
  ASSERT_TRUE(dev.Started());
  auto checkins = [&] { return dev.State()["checkins"]; };
  apiclient::Client& client = dev.Client();

  // A multiple of 60, so the clock starts 10s into a minute and 50s short of the next boundary.
  const core::Ts minute = 1'700'000'040;
  testing::FakeClock clock(core::TimeFromTs(minute) + 10s);
  testing::FakeProcess process{{"--api-token=" + testing::kDevToken}};
  auto opts = config::Options(process.Io(), clock);
  ASSERT_OK(opts);

  checkin::Checkin state((*opts)->AppName(), (*opts)->Version(), (*opts)->BuildVersion(), client.Agents(), clock);
  tick::ClockSeconds seconds(clock);
  rt::Threads threads;
  CheckinService svc(1000, **opts, state, client.Events(), clock, seconds, threads);
  svc.Init();
  ASSERT_EQ(checkins().size(), 1u);
  EXPECT_EQ(checkins()[0]["status"]["tasks"][0]["name"], "Started");
  EXPECT_EQ(checkins()[0]["status"]["tasks"][0]["status"], "OK");

  svc.Start();
  // The seconds' source waits for the next whole second, the service for
  // the next whole minute.
  ASSERT_TRUE(clock.AwaitTimers(2));
  clock.Advance(50s);
  ASSERT_TRUE(clock.AwaitTimers(1));  // the ticker waits for the next second
  // The same token:host text that start() hashes, giving the same salt.
  auto salt = static_cast<std::uint32_t>(ident::IDFromString(testing::kDevToken + ":1000"));
  core::Ts expected = tick::RandomlyWithinNext(minute + 60, 60, {salt});
  if (expected == minute + 60) expected = minute + 61;  // the ticker's first second
  // Steps of one second let the ticker wait anew for each; 130 bounds the loop.
  for (int i = 0; i < 130 && core::TsFromTime(clock.Now()) < expected; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(clock.AwaitTimers(1));
  }
  // The check-in is sent from the service's own thread, so it may arrive after the clock has
  // stopped moving.
  ASSERT_TRUE(testing::Eventually([&] { return checkins().size() == 2; }));
  EXPECT_EQ(checkins()[1]["status"]["ts"], expected);
  svc.Stop();
}

}  // namespace
}  // namespace tq::warden::service

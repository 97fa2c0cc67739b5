#include "warden/service/checkin/checkin_service.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include "lib/ident/ident.h"
#include "lib/tick/ts.h"
#include "testing/fake_clock.h"
#include "testing/httplib_client.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "tools/tq-devapi/server.h"
#include "warden/config/options.h"

namespace tq::warden::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(CheckinService, FirstCheckinAtInitThenOnePerIntervalAtTheHostsSecond) {
  devapi::Server server{devapi::ServerOptions{kToken, "", "", "", ""}};
  ASSERT_OK(server.Start("127.0.0.1", 0));
  httplib::Client admin(server.BaseURL());
  auto checkins = [&] { return json::parse(admin.Get("/admin/state")->body)["checkins"]; };
  apiclient::Client client(server.BaseURL() + "/api", kToken, std::make_shared<testing::HttplibClient>());

  const core::Ts minute = 1'700'000'040;
  // The randomised ticker runs until the process ends, so its clock must
  // too: deliberately never freed.
  auto& clock = *new testing::FakeClock(core::TimeFromTs(minute) + 10s);
  tq::config::Io io;
  io.Args = [] { return std::vector<std::string>{"--api-token=" + kToken}; };
  io.Environ = [] { return std::vector<std::string>{}; };
  io.ReadFile = [](const std::string& p) -> core::Result<std::string> { return core::Fail("open " + p); };
  io.Stdout = [](std::string_view) {};
  io.Exit = [](int) {};
  auto opts = config::Options(io, clock);
  ASSERT_OK(opts);

  checkin::Checkin state((*opts)->AppName(), (*opts)->Version(), (*opts)->BuildVersion(), client.Agents(), clock);
  CheckinService svc(1000, **opts, state, client.Events(), clock);
  svc.Init();
  ASSERT_EQ(checkins().size(), 1u);
  EXPECT_EQ(checkins()[0]["status"]["tasks"][0]["name"], "Started");
  EXPECT_EQ(checkins()[0]["status"]["tasks"][0]["status"], "OK");

  svc.Start();
  ASSERT_TRUE(clock.AwaitTimers(1));  // waiting for the next whole minute
  clock.Advance(50s);
  ASSERT_TRUE(clock.AwaitTimers(1));  // the ticker waits for the next second
  auto salt = static_cast<std::uint32_t>(ident::IDFromString(kToken + ":1000"));
  core::Ts expected = tick::RandomlyWithinNext(minute + 60, 60, {salt});
  if (expected == minute + 60) expected = minute + 61;  // the ticker's first second
  for (int i = 0; i < 130 && core::TsFromTime(clock.Now()) < expected; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(clock.AwaitTimers(1));
  }
  ASSERT_TRUE(testing::Eventually([&] { return checkins().size() == 2; }));
  EXPECT_EQ(checkins()[1]["status"]["ts"], expected);
  svc.Stop();
}

}  // namespace
}  // namespace tq::warden::service

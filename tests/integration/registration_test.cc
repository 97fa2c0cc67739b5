// The real binary against the development API: registration, check-ins,
// events, shut-down, unreachable and deactivated accounts, self-test and
// self-delete.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/devapi_process.h"
#include "testing/subprocess.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BackgroundProcess;
using testing::Eventually;

// Gives each test its own development API and directory tree. The program under test is started by
// the tests themselves with args(), so one test can run it several times against the same API
// state.
class Registration : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<testing::DevApiProcess> api;
  void SetUp() override {
    // The process id and test name keep tests that run in parallel apart. The directory is cleared
    // first because a reused pid could find an earlier run's files.
    dir = fs::temp_directory_path() / ("tq-reg-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    api = std::make_unique<testing::DevApiProcess>(TQ_DEVAPI_BINARY, (dir / "devapi").string());
    // A fatal failure here makes the framework skip the test body, so the tests can use api
    // without checking it.
    ASSERT_TRUE(api->Ok());
  }
  void TearDown() override { fs::remove_all(dir); }

  // Builds a full command line. An empty apiURI means the fixture's API. The extra options come
  // last, so a case can repeat an option already given, as the wrong-token case does with
  // --api-token.
  std::vector<std::string> args(std::vector<std::string> extra, const std::string& apiURI = "") const {
    std::vector<std::string> a = {TQ_WARDEN_BINARY, "--config-file=", "--api-token=" + testing::kDevToken,
                                  "--api-uri=" + (apiURI.empty() ? api->APIURI() : apiURI),
                                  "--lock-dir=" + (dir / "lock").string(), "--pid-dir=" + (dir / "run").string(),
                                  "--foreground", "--log-type=stderr", "--hostname=reg-test-host",
                                  // Servers other tests start are not this test's hosts.
                                  "--host-discovery-interval=0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Searches the whole event history, so a match may come from an earlier run against the same
  // API. Checks about the latest event use back() instead.
  static bool hasEvent(const json& state, const std::string& type) {
    for (const auto& e : state["events"])
      if (e["type"] == type) return true;
    return false;
  }
};

TEST_F(Registration, RegistersChecksInAndReportsTheStop) {
  // The stop message depends on the signal: SIGTERM is reported as a stop of the service, SIGINT
  // as a stop of tq-warden.
  struct Case {
    int sig;
    std::string message;
  } cases[] = {{SIGTERM, "service 1.0.0 stopped: signal received (terminated)"},
               {SIGINT, "tq-warden 1.0.0 stopped: signal received (interrupt)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Check-ins add up over both runs. Counting before the launch makes the wait below need a new
    // one: if the first run left 3, the second must bring the count to 4.
    size_t before = api->State()["checkins"].size();
    BackgroundProcess warden({args({"--log-level=6"})}, (dir / "out").string());
    ASSERT_TRUE(Eventually([&] { return api->State()["checkins"].size() > before; })) << warden.Stderr();
    json state = api->State();
    ASSERT_EQ(state["hosts"].size(), 1u) << "the second run finds the host the first one registered";
    EXPECT_EQ(state["hosts"][0]["type"], "os");
    EXPECT_EQ(state["hosts"][0]["name"], "reg-test-host");
    // Agents are keyed by the host id as text, because JSON object keys are strings: host 5 is
    // found under "5".
    auto agents = state["agents"][std::to_string(state["hosts"][0]["id"].get<int>())];
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[1]["agent"], "tq-aggregator");
    EXPECT_TRUE(hasEvent(state, "Agent Startup"));
    ASSERT_GE(state["checkins"].size(), 1u);
    EXPECT_EQ(state["checkins"].back()["status"]["tasks"][0]["name"], "Started");

    warden.Signal(c.sig);
    ASSERT_EQ(warden.Wait(), 0) << warden.Stderr();
    // Read again after the exit, since the shutdown event is sent while the program stops and the
    // earlier snapshot cannot contain it.
    state = api->State();
    ASSERT_FALSE(state["events"].empty());
    EXPECT_EQ(state["events"].back()["type"], "Agent Shutdown");
    EXPECT_EQ(state["events"].back()["message"], c.message);
    std::string log = warden.Stderr();
    for (const char* line : {"looking for host with uuid", "added default agents for OS host", "checkin",
                             "log level set to DEBUG", "has finished"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(Registration, UnreachableAPIAndDeactivatedAccount) {
  // A port that was free a moment ago: nothing listens there.
  std::string nowhere = "http://127.0.0.1:9/api";
  auto once = testing::RunProcess({args({}, nowhere)});
  EXPECT_EQ(once.status, 7);
  // The leading newline requires the message to start a line of its own, after earlier log output
  // on the same stream.
  EXPECT_NE(once.err.find("\nerror reaching API: "), std::string::npos) << once.err;

  // Two retries 50 ms apart add about 100 ms of waiting and must end in the same status as no
  // retries.
  auto retried =
      testing::RunProcess({args({"--startup-network-retries=2", "--startup-network-retry-interval=50ms"}, nowhere)});
  EXPECT_EQ(retried.status, 7);

  // Logging to a file takes descriptor 2 over; the failure still reaches
  // the terminal that started the program, and the log too.
  std::string logDir = (dir / "log").string();
  auto toFile = testing::RunProcess({args({"--log-type=file", "--log-dir=" + logDir}, nowhere)});
  EXPECT_EQ(toFile.status, 7);
  // rfind with position 0 can match only at the start, so the message must be the first thing on
  // standard error: the log lines have gone to the file.
  EXPECT_EQ(toFile.err.rfind("error reaching API: ", 0), 0u) << toFile.err;
  EXPECT_NE(testing::ReadFile(logDir + "/tq-warden.log").find("[WARN] pid["), std::string::npos);

  // The API is reachable from here on but refuses host requests, which must give status 1 rather
  // than the 7 of an unreachable API.
  ASSERT_EQ(api->Put("/admin/faults", R"({"path":"^/api/v2/hosts","status":401,"reason":"deactivated"})"), 204);
  auto denied = testing::RunProcess({args({})});
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find("] unauthorized\n"), std::string::npos) << denied.err;
  EXPECT_NE(denied.err.find("[FATAL] pid["), std::string::npos) << denied.err;
}

// Wherever the start-up waits (reaching the API, the host lookup, a request
// that hangs), a signal ends it within a second with status 0, the pid file
// removed and a line naming the signal.
TEST_F(Registration, ASignalEndsTheStartUpWhereverItWaits) {
  // Given as an extra option, it follows the fixture's token on the command line, and the case
  // relies on the later one being used.
  const std::string wrongToken = "--api-token=ffffffffffffffffffffffffffffffff";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string apiURI;  // "" for the fixture's
    std::string fault;   // "" for none
    int sig;
    // Log text that shows the program has got as far as the wait under test; the signal is held
    // back until it appears.
    std::string waitingLine;
  } cases[] = {
      {"reach retries",
       {"--startup-network-retries=100", "--startup-network-retry-interval=10s"},
       "http://127.0.0.1:9/api",
       "",
       SIGTERM,
       "starting on host"},
      {"lookup answered 500", {}, "", R"({"path":"^/api/v2/hosts","status":500})", SIGTERM, "can't get host by uuid"},
      {"wrong token", {wrongToken}, "", "", SIGINT, "can't get host by uuid"},
      {"lookup hangs", {}, "", R"({"path":"^/api/v2/hosts","delayMs":45000})", SIGQUIT, "looking for host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay set in the API until deleted, so one case's fault would otherwise carry over
    // into the next.
    ASSERT_EQ(api->Delete("/admin/faults"), 204);
    if (!c.fault.empty()) {
      ASSERT_EQ(api->Put("/admin/faults", c.fault), 204);
    }
    BackgroundProcess warden({args(c.extra, c.apiURI)}, (dir / "out").string());
    ASSERT_TRUE(Eventually([&] { return warden.Stderr().find(c.waitingLine) != std::string::npos; }))
        << warden.Stderr();
    auto signalled = std::chrono::steady_clock::now();
    warden.Signal(c.sig);
    // The wait allows more than the limit checked next, so a stop taking 2 seconds is reported as
    // slow rather than as not ended. The waits being interrupted last 10 to 45 seconds, so passing
    // means they were cut short.
    EXPECT_EQ(warden.Wait(std::chrono::seconds(3)), 0) << warden.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(1500));
    EXPECT_FALSE(fs::exists(dir / "run" / "tq-warden.pid"));
    // The cases use three signals, so whatever is neither SIGTERM nor SIGINT is SIGQUIT.
    std::string signalName = c.sig == SIGTERM ? "terminated" : c.sig == SIGINT ? "interrupt" : "quit";
    EXPECT_NE(warden.Stderr().find("start-up stopped by signal (" + signalName + ")"), std::string::npos)
        << warden.Stderr();
  }
}

// A check-in that hangs does not hold up the stop; the shutdown event is
// still sent.
TEST_F(Registration, AStopDoesNotWaitForAHungRequest) {
  // The pattern matches paths ending in /checkin, so the request that carries the shutdown event
  // is not delayed.
  ASSERT_EQ(api->Put("/admin/faults", R"({"path":"/checkin$","delayMs":45000})"), 204);
  BackgroundProcess warden({args({})}, (dir / "out").string());
  // The first check-in goes out as the services start, just after this line.
  ASSERT_TRUE(Eventually([&] { return warden.Stderr().find("log level set to") != std::string::npos; }))
      << warden.Stderr();
  // The log line comes before the check-in, so this pause gives the request time to go out and
  // hang before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto signalled = std::chrono::steady_clock::now();
  warden.Signal(SIGTERM);
  EXPECT_EQ(warden.Wait(std::chrono::seconds(5)), 0) << warden.Stderr();
  // Far below the 45-second delay, so the stop cannot have waited for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(4));
  json state = api->State();
  ASSERT_FALSE(state["events"].empty());
  EXPECT_EQ(state["events"].back()["type"], "Agent Shutdown");
}

TEST_F(Registration, SelfTestAndSelfDelete) {
  // Builds its own command line instead of using args(), without the lock, pid and host options.
  // It passes no token, so each caller supplies one in extra.
  auto selfTest = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {TQ_WARDEN_BINARY, "--config-file=", "--self-test", "--api-uri=" + api->APIURI()};
    a.insert(a.end(), extra.begin(), extra.end());
    return testing::RunProcess({a});
  };
  // Status 3 is for malformed tokens: one has 31 characters, the other has 32 but ends in X, which
  // is not a hex digit. The token NO is accepted, and a proxy scheme that is not supported gives
  // 4.
  struct Case {
    std::vector<std::string> extra;
    int status;
  } cases[] = {
      {{"--api-token=" + testing::kDevToken}, 0},
      {{"--api-token=NO"}, 0},
      {{"--api-token=0123456789abcdef0123456789abcde"}, 3},
      {{"--api-token=0123456789abcdef0123456789abcdeX"}, 3},
      {{"--api-token=" + testing::kDevToken, "--proxy-uri=gopher://x"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra[0]);
    auto r = selfTest(c.extra);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  // The gateway's answer is compared exactly: OK passes, while lower-case ok and the unfinished
  // JSON both give status 10.
  struct Gateway {
    const char* answer;
    int status;
  } gateways[] = {{R"({"TQSG":"OK"})", 0}, {R"({"TQSG":"ok"})", 10}, {"{", 10}};
  for (const auto& g : gateways) {
    SCOPED_TRACE(g.answer);
    ASSERT_EQ(api->Put("/admin/gateway", g.answer), 204);
    // The development API plays the gateway too, answering under /sg with what was just put.
    auto r = selfTest({"--api-token=" + testing::kDevToken, "--security-gateway=" + api->URL() + "/sg"});
    EXPECT_EQ(r.status, g.status) << r.err;
    if (g.status == 10) {
      EXPECT_NE(r.err.find("unable to reach Security Gateway"), std::string::npos) << r.err;
    }
  }

  // Here the API is reached but its ping fails. That still gives status 7, and the message carries
  // the HTTP status.
  ASSERT_EQ(api->Put("/admin/faults", R"({"path":"/ping","status":500})"), 204);
  auto down = selfTest({"--api-token=" + testing::kDevToken});
  EXPECT_EQ(down.status, 7);
  EXPECT_NE(down.err.find("unable to reach API (plain): 500 HTTP Status Code: 500 Internal Server Error"),
            std::string::npos)
      << down.err;

  ASSERT_EQ(api->Delete("/admin/faults"), 204);
  // Self-delete needs a registered host, so a normal run creates one first. It is stopped before
  // the deletion so that it is not still working with that record.
  BackgroundProcess warden({args({})}, (dir / "out").string());
  ASSERT_TRUE(Eventually([&] { return api->State()["hosts"].size() == 1; })) << warden.Stderr();
  warden.Signal(SIGINT);
  warden.Wait();
  // Uses the same host name, token and API as the run that registered.
  auto deleted = testing::RunProcess({{TQ_WARDEN_BINARY, "--config-file=", "--self-delete", "--hostname=reg-test-host",
                                       "--api-token=" + testing::kDevToken, "--api-uri=" + api->APIURI()}});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_NE(deleted.err.find("successfully deleted"), std::string::npos);
  // Checks the API's own record, so the success message alone is not enough.
  EXPECT_TRUE(api->State()["hosts"].empty());
}

}  // namespace
}  // namespace tq

// The real binary supervising real agents (tq-sample-agent releases served
// by tq-devapi): agents on two hosts under their lock files, a coordinated
// update, a corrupt release that changes nothing, adoption by the next copy
// after kill -9 and after SIGINT, and a deactivated account that stops
// everything.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/digest/digest.h"
#include "testing/devapi_process.h"
#include "testing/subprocess.h"
#include "tests/integration/run_checks.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runcheck::ExeSum;
using runcheck::LockHeld;
using runcheck::Sha256Hex;
using testing::BackgroundProcess;
using testing::Eventually;

// An agent of the OS host, which every build knows (run here for two
// other hosts too).
constexpr const char* kAgent = "tq-os-metrics";

class SupervisorRun : public ::testing::Test {
 protected:
  int agentPid(std::uint64_t host) const { return testing::AgentPid((dir / "bin").string(), kAgent, host); }
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tq-sup-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "cdn" / "agents");
    const std::string agent = testing::ReadFile(TQ_SAMPLE_AGENT);
    v1 = publish("1.0.0", agent);
    v2 = publish("2.0.0", agent + "\n");
    wardenSum = Sha256Hex(testing::ReadFile(TQ_WARDEN_BINARY));
    api = std::make_unique<testing::DevApiProcess>(TQ_DEVAPI_BINARY, (dir / "devapi").string(), (dir / "cdn").string());
    ASSERT_TRUE(api->Ok());
  }
  void TearDown() override {
    for (std::uint64_t host : {7, 8}) {
      if (int pid = agentPid(host)) ::kill(pid, SIGKILL);  // started by the wardens of this test
    }
    fs::remove_all(dir);
  }

  struct release {
    std::string version, sum, path;
  };
  release publish(const std::string& version, const std::string& bytes, const std::string& served = "",
                  const std::string& name = kAgent) {
    const std::string path = fmt::format("/{}/{}/{}", name == kAgent ? "agents" : "warden", version, name);
    fs::create_directories((dir / "cdn" / path.substr(1)).parent_path());
    std::ofstream(dir / "cdn" / path.substr(1), std::ios::binary) << (served.empty() ? bytes : served);
    return {version, Sha256Hex(bytes), path};
  }
  int pidInFile() const { return std::atoi(testing::ReadFile((dir / "run" / "tq-warden.pid").string()).c_str()); }

  std::unique_ptr<BackgroundProcess> start(const std::string& restartWait = "2s") {
    std::vector<std::string> a = {TQ_WARDEN_BINARY, "--config-file=", "--api-token=" + testing::kDevToken,
                                  "--api-uri=" + api->APIURI(), "--cdn-uri=" + api->URL() + "/cdn/",
                                  "--lock-dir=" + (dir / "lock").string(), "--pid-dir=" + (dir / "run").string(),
                                  "--agent-install-dir=" + (dir / "bin").string(),
                                  "--download-dir=" + (dir / "download").string(), "--config-poll-interval=1s",
                                  "--restart-wait-interval=" + restartWait, "--foreground", "--log-type=stderr",
                                  "--log-level=6", "--hostname=sup-test-host",
                                  // Servers other tests start are not this test's hosts.
                                  "--host-discovery-interval=0"};
    return std::make_unique<BackgroundProcess>(testing::ProcessSpec(a), (dir / "out").string());
  }

  // The agents the service wants: the supervisor's own record (its running
  // release) and `agent` for hosts 7 and 8.
  void want(const release& agent, std::optional<release> self = std::nullopt) {
    if (!self) self = release{"1.0.0", wardenSum, "/warden/1.0.0/tq-warden"};
    json list = json::array();
    list.push_back({{"agent", "tq-warden"},
                    {"osHost", hostID},
                    {"targetHost", hostID},
                    {"version", self->version},
                    {"checksumSha256", self->sum},
                    {"cdnPath", self->path},
                    {"running", true}});
    for (std::uint64_t host : {7, 8}) {
      list.push_back({{"agent", kAgent},
                      {"osHost", hostID},
                      {"targetHost", host},
                      {"version", agent.version},
                      {"checksumSha256", agent.sum},
                      {"cdnPath", agent.path},
                      {"running", true}});
    }
    ASSERT_EQ(api->Put(fmt::format("/admin/hosts/{}/agents", hostID), list.dump()), 204);
  }

  bool bothRun(const release& r) {
    return Eventually(
        [&] {
          return LockHeld(dir / "lock" / "tq-os-metrics_7") && LockHeld(dir / "lock" / "tq-os-metrics_8") &&
                 ExeSum(agentPid(7)) == r.sum && ExeSum(agentPid(8)) == r.sum;
        },
        std::chrono::seconds(15));
  }

  fs::path dir;
  std::unique_ptr<testing::DevApiProcess> api;
  release v1, v2;
  std::string wardenSum;
  std::uint64_t hostID = 0;
};

TEST_F(SupervisorRun, RunsUpdatesAndHandsAgentsOverToTheNextCopy) {
  auto warden = start();
  ASSERT_TRUE(Eventually([&] { return api->State()["hosts"].size() == 1; })) << warden->Stderr();
  hostID = api->State()["hosts"][0]["id"].get<std::uint64_t>();

  want(v1);
  ASSERT_TRUE(bothRun(v1)) << warden->Stderr();
  const int first7 = agentPid(7), first8 = agentPid(8);

  // What an operator sees: both agents with their processes, and a healthy
  // daemon (exit status 0), from the status file alone.
  testing::ProcessResult seen;
  EXPECT_TRUE(Eventually([&] {
    seen = testing::RunProcess({{TQ_WARDEN_STATUS, "--json", "--pid-dir=" + (dir / "run").string()}});
    if (seen.status != 0) return false;
    const json doc = json::parse(seen.out);
    std::set<std::pair<std::uint64_t, int>> agents;
    for (const auto& a : doc["agents"]) agents.insert({a["host"].get<std::uint64_t>(), a["pid"].get<int>()});
    return doc["pid"] == warden->Pid() && agents == std::set<std::pair<std::uint64_t, int>>{{7, first7}, {8, first8}};
  })) << seen.out
      << seen.err;
  seen = testing::RunProcess({{TQ_WARDEN_STATUS, "--pid-dir=" + (dir / "run").string()}});
  EXPECT_EQ(seen.status, 0);
  EXPECT_NE(seen.out.find(fmt::format("  {}  7 ", kAgent)), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find("last check-in:  "), std::string::npos) << seen.out;

  // A new release of both: each restarted once, on the new executable.
  want(v2);
  ASSERT_TRUE(bothRun(v2)) << warden->Stderr();
  EXPECT_NE(agentPid(7), first7);
  EXPECT_NE(agentPid(8), first8);
  std::string log = warden->Stderr();
  EXPECT_NE(log.find("installing new agents"), std::string::npos);
  for (std::uint64_t host : {7, 8}) {
    EXPECT_EQ(testing::CountOf(log, fmt::format("{}({}): started new process", kAgent, host)), 2u) << log;
  }

  // A release whose download is corrupt: nothing changes.
  const int run7 = agentPid(7), run8 = agentPid(8);
  want(publish("3.0.0", "the real third release", "something else"));
  ASSERT_TRUE(Eventually([&] { return warden->Stderr().find("aborting agents update") != std::string::npos; },
                         std::chrono::seconds(10)))
      << warden->Stderr();
  EXPECT_EQ(agentPid(7), run7);
  EXPECT_EQ(agentPid(8), run8);
  EXPECT_EQ(ExeSum(run7), v2.sum);
  want(v2);

  // kill -9: the agents keep running and the next copy adopts them.
  warden->Signal(SIGKILL);
  warden->Wait();
  EXPECT_TRUE(LockHeld(dir / "lock" / "tq-os-metrics_7"));
  warden = start();
  ASSERT_TRUE(Eventually(
      [&] { return warden->Stderr().find(fmt::format("found {} pid {}", kAgent, run8)) != std::string::npos; },
      std::chrono::seconds(10)))
      << warden->Stderr();
  EXPECT_EQ(agentPid(7), run7);

  // SIGINT stops the supervisor only; the next copy adopts the agents again.
  warden->Signal(SIGINT);
  EXPECT_EQ(warden->Wait(), 0) << warden->Stderr();
  EXPECT_EQ(agentPid(7), run7);
  EXPECT_EQ(agentPid(8), run8);
  warden = start();
  ASSERT_TRUE(Eventually(
      [&] { return warden->Stderr().find(fmt::format("found {} pid {}", kAgent, run7)) != std::string::npos; },
      std::chrono::seconds(10)))
      << warden->Stderr();

  // A deactivated account stops everything.
  ASSERT_EQ(api->Put("/admin/deactivated", "true"), 204);
  EXPECT_EQ(warden->Wait(std::chrono::seconds(20)), 0) << warden->Stderr();
  EXPECT_NE(warden->Stderr().find("access unauthorized; stopping service"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return agentPid(7) == 0 && agentPid(8) == 0; }, std::chrono::seconds(10)));
}

// A new release of the program itself: the running copy hands over to it
// and the agents stay, adopted; a release that never reports back is
// killed, and the running copy carries on with its executable and agents.
TEST_F(SupervisorRun, UpdatesItselfAndKeepsItsAgents) {
  const std::string program = testing::ReadFile(TQ_WARDEN_BINARY);
  const release running = publish("1.0.0", program, "", "tq-warden");
  // The same version, other bytes (an executable still): a new release.
  const release next = publish("1.0.0", program + "\n", "", "tq-warden");
  fs::rename(dir / "cdn" / next.path.substr(1), dir / "cdn" / "warden" / "next");
  const release newer{next.version, next.sum, "/warden/next"};
  const release silent = publish("2.0.0", "#!/bin/sh\nexec sleep 30\n", "", "tq-warden");

  auto warden = start();
  ASSERT_TRUE(Eventually([&] { return api->State()["hosts"].size() == 1; })) << warden->Stderr();
  hostID = api->State()["hosts"][0]["id"].get<std::uint64_t>();
  want(v1, running);
  ASSERT_TRUE(bothRun(v1)) << warden->Stderr();
  const int agent7 = agentPid(7), agent8 = agentPid(8);
  const int first = pidInFile();

  // The handover: the first copy exits 0, the new one holds the pid file and
  // adopts the agents.
  want(v1, newer);
  EXPECT_EQ(warden->Wait(std::chrono::seconds(20)), 0) << warden->Stderr();
  const int second = pidInFile();
  EXPECT_NE(second, first);
  EXPECT_EQ(ExeSum(second), newer.sum);
  ASSERT_TRUE(Eventually(
      [&] { return warden->Stderr().find(fmt::format("found {} pid {}", kAgent, agent7)) != std::string::npos; },
      std::chrono::seconds(10)))
      << warden->Stderr();
  EXPECT_NE(warden->Stderr().find(fmt::format("successful handoff to pid {}, exiting", second)), std::string::npos);
  EXPECT_EQ(agentPid(7), agent7);
  EXPECT_EQ(agentPid(8), agent8);

  // A release that never reports back: the running copy stays, puts its
  // own executable back and keeps its agents.
  want(v1, silent);
  ASSERT_TRUE(Eventually(
      [&] { return warden->Stderr().find("restart failed: child didn't show up in 2s") != std::string::npos; },
      std::chrono::seconds(20)))
      << warden->Stderr();
  want(v1, newer);
  EXPECT_TRUE(Eventually([&] {
    return Sha256Hex(testing::ReadFile((dir / "bin" / "tq-warden").string())) == newer.sum;
  })) << "the running release is installed again";
  EXPECT_EQ(pidInFile(), second);
  EXPECT_EQ(::kill(second, 0), 0);
  EXPECT_EQ(agentPid(7), agent7) << warden->Stderr();
  EXPECT_EQ(agentPid(8), agent8);

  // SIGTERM (a service stop) ends the supervisor and its agents.
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return ::kill(second, 0) != 0 && agentPid(7) == 0 && agentPid(8) == 0; },
                         std::chrono::seconds(15)))
      << warden->Stderr();
}

// The running copy killed while a new release of itself, one that never
// reports, waits to be accepted: the new copy goes too, at once, so that the
// lock is free for the service manager's next start, and the agents stay
// for that start to adopt.
TEST_F(SupervisorRun, AKilledCopyTakesTheNewCopyItNeverAcceptedWithIt) {
  const std::string program = testing::ReadFile(TQ_WARDEN_BINARY);
  const release running = publish("1.0.0", program, "", "tq-warden");
  const release silent = publish("2.0.0", "#!/bin/sh\nexec sleep 30\n", "", "tq-warden");

  // The running copy waits long enough for its new copy that the test
  // kills it during the wait, however slow the machine.
  auto warden = start("60s");
  ASSERT_TRUE(Eventually([&] { return api->State()["hosts"].size() == 1; })) << warden->Stderr();
  hostID = api->State()["hosts"][0]["id"].get<std::uint64_t>();
  want(v1, running);
  ASSERT_TRUE(bothRun(v1)) << warden->Stderr();
  const int agent7 = agentPid(7);

  want(v1, silent);
  int copy = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string text = warden->Stderr();
        std::smatch spawned;
        if (std::regex_search(text, spawned, std::regex("spawned new supervisor with pid (\\d+)")))
          copy = std::stoi(spawned[1]);
        return copy > 0;
      },
      std::chrono::seconds(20)))
      << warden->Stderr();
  ASSERT_TRUE(LockHeld(dir / "lock" / "tq-warden"));
  warden->Signal(SIGKILL);
  (void)warden->Wait();
  // Not ours to wait for: gone is ended (a zombie until its new parent reaps it).
  auto ended = [copy] {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(copy) + "/stat");
    return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
  };
  EXPECT_TRUE(Eventually([&] { return ended() && !LockHeld(dir / "lock" / "tq-warden"); }))
      << "the copy never accepted still runs (pid " << copy << ")\n"
      << warden->Stderr();
  EXPECT_EQ(agentPid(7), agent7);
  if (!ended()) ::kill(copy, SIGKILL);
}

}  // namespace
}  // namespace tq

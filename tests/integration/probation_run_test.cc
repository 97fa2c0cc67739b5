// A release of tq-warden that fails after it took over (tq-warden-faulty:
// the real program, which ends with status 1, or by SIGSEGV, a few seconds
// after each start), under a loop that starts the installed program again
// whenever none runs, as a service manager does: the host is back on the
// previous release within three starts, the agents run throughout, the
// service hears why, and the failed release is refused while the API names
// it; another good release is installed at once.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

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

constexpr const char* kAgent = "tq-os-metrics";
// Long enough for a new copy to report back to the one it replaces, even
// in a sanitizer's build.
constexpr int kFaultAfterSeconds = 6;

class ProbationRun : public ::testing::TestWithParam<const char*> {
 protected:
  struct release {
    std::string version, sum, path;
  };

  void SetUp() override {
    dir = fs::temp_directory_path() / ("tq-probation-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    agent = publish("/agents/1.0.0/tq-os-metrics", "1.0.0", testing::ReadFile(TQ_SAMPLE_AGENT));
    api = std::make_unique<testing::DevApiProcess>(TQ_DEVAPI_BINARY, (dir / "devapi").string(), (dir / "cdn").string());
    ASSERT_TRUE(api->Ok());
  }
  void TearDown() override {
    // Ended by pid: the copy the pid file names, then the agents, all
    // started by this test's programs.
    if (int pid = pidInFile(); pid > 0) {
      ::kill(pid, SIGTERM);
      (void)Eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(15));
    }
    for (std::uint64_t host : {7, 8}) {
      if (int pid = agentPid(host)) ::kill(pid, SIGKILL);
    }
    fs::remove_all(dir);
  }

  release publish(const std::string& path, const std::string& version, const std::string& bytes) {
    fs::create_directories((dir / "cdn" / path.substr(1)).parent_path());
    std::ofstream(dir / "cdn" / path.substr(1), std::ios::binary) << bytes;
    return {version, Sha256Hex(bytes), path};
  }
  int agentPid(std::uint64_t host) const { return testing::AgentPid((dir / "bin").string(), kAgent, host); }
  int pidInFile() const { return std::atoi(testing::ReadFile((dir / "run" / "tq-warden.pid").string()).c_str()); }
  std::string log() const { return testing::ReadFile((dir / "log" / "tq-warden.log").string()); }
  bool running(const release& r) const {
    const int pid = pidInFile();
    return pid > 0 && ::kill(pid, 0) == 0 && ExeSum(pid) == r.sum;
  }

  // A start of `binary` as the service manager does it, in the foreground,
  // with the fault the faulty release obeys.
  std::unique_ptr<BackgroundProcess> start(const std::string& binary) {
    std::vector<std::string> a = {binary,
                                  "--config-file=",
                                  "--api-token=" + testing::kDevToken,
                                  "--api-uri=" + api->APIURI(),
                                  "--cdn-uri=" + api->URL() + "/cdn/",
                                  "--lock-dir=" + (dir / "lock").string(),
                                  "--pid-dir=" + (dir / "run").string(),
                                  "--agent-install-dir=" + (dir / "bin").string(),
                                  "--download-dir=" + (dir / "download").string(),
                                  "--config-poll-interval=1s",
                                  "--restart-wait-interval=20s",
                                  "--foreground",
                                  "--log-type=file",
                                  "--log-dir=" + (dir / "log").string(),
                                  "--log-level=6",
                                  "--hostname=probation-test-host",
                                  "--host-discovery-interval=0"};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    fmt::format("TQ_FAULT={}:{}", GetParam(), kFaultAfterSeconds)};
    return std::make_unique<BackgroundProcess>(testing::ProcessSpec(a, env), (dir / "out").string());
  }

  // The service's wishes: this program at `self`, the agent on hosts 7, 8.
  void want(const release& self) {
    json list = json::array();
    list.push_back({{"agent", "tq-warden"},
                    {"osHost", hostID},
                    {"targetHost", hostID},
                    {"version", self.version},
                    {"checksumSha256", self.sum},
                    {"cdnPath", self.path},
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

  fs::path dir;
  std::unique_ptr<testing::DevApiProcess> api;
  release agent;
  std::uint64_t hostID = 0;
};

TEST_P(ProbationRun, AReleaseThatKeepsFailingIsRolledBackAndRefused) {
  const std::string program = testing::ReadFile(TQ_WARDEN_BINARY);
  // The same version, other bytes: releases of their own.
  const release good = publish("/warden/good/tq-warden", "1.0.0", program + "\n");
  const release faulty = publish("/warden/faulty/tq-warden", "1.0.0", testing::ReadFile(TQ_FAULTY_WARDEN));
  const release better = publish("/warden/better/tq-warden", "1.0.0", program + "\n\n");
  const std::string installed = (dir / "bin" / "tq-warden").string();

  std::vector<std::unique_ptr<BackgroundProcess>> copies;
  copies.push_back(start(TQ_WARDEN_BINARY));
  ASSERT_TRUE(Eventually([&] { return api->State()["hosts"].size() == 1; })) << log();
  hostID = api->State()["hosts"][0]["id"].get<std::uint64_t>();
  // First onto a release in the install directory, as a packaged program
  // runs: the one a roll-back goes back to.
  want(good);
  ASSERT_TRUE(
      Eventually([&] { return running(good) && agentPid(7) != 0 && agentPid(8) != 0; }, std::chrono::seconds(30)))
      << log();
  const int agent7 = agentPid(7), agent8 = agentPid(8);

  want(faulty);
  ASSERT_TRUE(Eventually([&] { return running(faulty); }, std::chrono::seconds(30))) << log();

  // The service manager: once the copy it started last has ended and none
  // holds the lock, the installed program is started again.
  int starts = 0;
  auto ended = [](BackgroundProcess& p) { return p.Wait(std::chrono::milliseconds(1)) != -1; };
  const bool back = Eventually(
      [&] {
        if (running(good) && log().find("rolled back") != std::string::npos) return true;
        if (ended(*copies.back()) && !LockHeld(dir / "lock" / "tq-warden") && starts < 6) {
          copies.push_back(start(installed));
          ++starts;
        }
        return false;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(back) << log();
  EXPECT_LE(starts, 3) << log();
  EXPECT_EQ(agentPid(7), agent7) << "the agents ran throughout";
  EXPECT_EQ(agentPid(8), agent8);

  // The copy put back says why, with each failed start's last lines.
  ASSERT_TRUE(Eventually([&] {
    return api->State()["events"].dump().find("Self-update Rolled Back") != std::string::npos;
  })) << log();
  const std::string events = api->State()["events"].dump();
  EXPECT_NE(events.find("self-update to 1.0.0 rolled back: 3 abnormal ends on probation"), std::string::npos) << events;
  EXPECT_NE(events.find("ended without a stop asked for"), std::string::npos) << events;

  // Refused while the API names it: three more polls, and the release
  // stays (said once).
  ASSERT_TRUE(Eventually([&] { return log().find("refused: it was rolled back") != std::string::npos; })) << log();
  auto polls = [&] { return testing::CountOf(log(), "checking current config"); };
  const size_t before = polls();
  ASSERT_TRUE(Eventually([&] { return polls() >= before + 3; }, std::chrono::seconds(30))) << log();
  EXPECT_EQ(Sha256Hex(testing::ReadFile(installed)), good.sum);
  EXPECT_TRUE(running(good));
  EXPECT_EQ(testing::CountOf(log(), "refused: it was rolled back"), 1u);

  // Another good release: installed and handed over to at once.
  want(better);
  EXPECT_TRUE(Eventually([&] { return running(better); }, std::chrono::seconds(30))) << log();
  EXPECT_EQ(agentPid(7), agent7);
  EXPECT_EQ(agentPid(8), agent8);
}

INSTANTIATE_TEST_SUITE_P(Faults, ProbationRun, ::testing::Values("exit", "segv"));

}  // namespace
}  // namespace tq

// Commands queued through the development API and run by the real binary on
// real agents (tq-sample-agent releases): log tails uploaded, a process
// killed, an agent's stack dumped and the agent restarted, the program shut
// down with and without its agents, and bad input of every kind answered
// with its error.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "lib/digest/digest.h"
#include "testing/devapi_process.h"
#include "testing/subprocess.h"
#include "tests/integration/run_checks.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BackgroundProcess;
using testing::Eventually;

// An agent of the OS host, which every build knows (run here for other
// hosts too).
constexpr const char* kAgent = "tq-os-metrics";

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class CommandRun : public ::testing::Test {
 protected:
  // Only this test's agents: others may run the same agent for the same hosts.
  int agentPid(std::uint64_t host) const { return testing::AgentPid((dir / "bin").string(), kAgent, host); }
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tq-cmd-" + std::to_string(getpid()));
    fs::remove_all(dir);
    for (const char* sub : {"out", "log", "cdn/agents/1.0.0"}) fs::create_directories(dir / sub);
    const std::string agent = testing::ReadFile(TQ_SAMPLE_AGENT);
    std::ofstream(dir / "cdn/agents/1.0.0" / kAgent, std::ios::binary) << agent;
    agentSum = runcheck::Sha256Hex(agent);
    wardenSum = runcheck::Sha256Hex(testing::ReadFile(TQ_WARDEN_BINARY));
    api = std::make_unique<testing::DevApiProcess>(TQ_DEVAPI_BINARY, (dir / "devapi").string(), (dir / "cdn").string());
    ASSERT_TRUE(api->Ok());
  }
  void TearDown() override {
    for (std::uint64_t host : {7, 8}) {
      if (int pid = agentPid(host)) ::kill(pid, SIGKILL);  // started by the wardens of this test
    }
    warden.reset();
    api.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::unique_ptr<BackgroundProcess> start() {
    std::vector<std::string> a = {
        TQ_WARDEN_BINARY, "--config-file=", "--api-token=" + testing::kDevToken, "--api-uri=" + api->APIURI(),
        "--cdn-uri=" + api->URL() + "/cdn/", "--lock-dir=" + (dir / "lock").string(),
        "--pid-dir=" + (dir / "run").string(), "--log-dir=" + (dir / "log").string(),
        "--agent-install-dir=" + (dir / "bin").string(), "--download-dir=" + (dir / "download").string(),
        "--config-poll-interval=1s", "--foreground", "--log-type=stderr", "--log-level=6", "--hostname=cmd-test-host",
        // Servers other tests start are not this test's hosts.
        "--host-discovery-interval=0"};
    return std::make_unique<BackgroundProcess>(testing::ProcessSpec(a), (dir / "out").string());
  }

  // The program registers its host; the service wants it and the agent for
  // hosts 7 and 8, and both agents run.
  void startWithAgents() {
    warden = start();
    ASSERT_TRUE(Eventually([&] { return api->State()["hosts"].size() == 1; })) << warden->Stderr();
    hostID = api->State()["hosts"][0]["id"].get<std::uint64_t>();
    json list = json::array();
    list.push_back({{"agent", "tq-warden"},
                    {"osHost", hostID},
                    {"targetHost", hostID},
                    {"version", "1.0.0"},
                    {"checksumSha256", wardenSum},
                    {"cdnPath", "/warden/1.0.0/tq-warden"},
                    {"running", true}});
    for (std::uint64_t host : {7, 8}) {
      list.push_back({{"agent", kAgent},
                      {"osHost", hostID},
                      {"targetHost", host},
                      {"version", "1.0.0"},
                      {"checksumSha256", agentSum},
                      {"cdnPath", fmt::format("/agents/1.0.0/{}", kAgent)},
                      {"running", true}});
    }
    ASSERT_EQ(api->Put(fmt::format("/admin/hosts/{}/agents", hostID), list.dump()), 204);
    ASSERT_TRUE(Eventually([&] { return agentPid(7) != 0 && agentPid(8) != 0; }, std::chrono::seconds(15)))
        << warden->Stderr();
  }

  // Queues a command line for `agent` of `host`; its id.
  std::uint64_t queue(std::uint64_t host, const std::string& agent, const std::string& line) {
    auto queued = api->Post(fmt::format("/admin/hosts/{}/agents/{}/commands", host, agent), line);
    EXPECT_TRUE(queued.contains("id")) << queued;
    return queued.value("id", std::uint64_t{0});
  }
  // The result written back for command `id`; null when none came in time.
  json result(std::uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    json found;
    Eventually(
        [&] {
          const json state = api->State();
          for (const auto& r : state["commandResults"])
            if (r["command"]["id"] == id) found = r["command"]["result"];
          return !found.is_null();
        },
        limit);
    return found;
  }
  // The uploads of logs so far.
  json logs() { return api->State()["logs"]; }

  // What an agent reports as its current options (here: where it logs).
  void reportLogDir(std::uint64_t host, const std::string& logDir) {
    httplib::Client client("127.0.0.1", std::stoi(api->URL().substr(api->URL().rfind(':') + 1)));
    client.set_bearer_token_auth(testing::kDevToken);
    json body = {{"Elems", {{"log-dir", {{"value", logDir}}}}}};
    auto r = client.Put(fmt::format("/api/v2/hosts/{}/agents/{}/config/current", host, kAgent), body.dump(),
                        "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }

  fs::path dir;
  std::unique_ptr<testing::DevApiProcess> api;
  std::unique_ptr<BackgroundProcess> warden;
  std::string agentSum, wardenSum;
  std::uint64_t hostID = 0;
};

TEST_F(CommandRun, FetchlogUploadsTheTailOfTheAgentsLog) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += fmt::format("line {}\n", i);
  testing::WriteFile((dir / "log" / "tq-warden.log").string(), "the supervisor's own log\n");
  testing::WriteFile((dir / "log" / "tq-os-metrics.log").string(), text);
  fs::create_directories(dir / "reported");
  testing::WriteFile((dir / "reported" / "tq-os-metrics.log").string(), "reported elsewhere\n");
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo" / "tq-os-metrics.log").c_str(), 0600), 0);
  startWithAgents();

  struct Case {
    std::uint64_t host;
    std::string agent, line, id, text;
  };
  const std::vector<Case> cases = {
      {hostID, "tq-warden", "fetchlog 0", "0", ""},
      {hostID, "tq-warden", "fetchlog 1000000 5", "5", "the supervisor's own log\n"},
      {7, kAgent, "fetchlog 15 3", "3", text.substr(text.size() - 15)},
      {7, kAgent, "fetchlog 999999999", "0", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t before = logs().size();
    EXPECT_EQ(result(queue(c.host, c.agent, c.line)), "") << warden->Stderr();
    const json uploads = logs();
    ASSERT_EQ(uploads.size(), before + 1);
    const json& upload = uploads.back();
    EXPECT_EQ(upload["agent"], c.agent);
    EXPECT_EQ(upload["host"], c.host);
    EXPECT_EQ(upload["id"], c.id);
    EXPECT_EQ(runcheck::Sha256Hex(upload["text"].get<std::string>()), runcheck::Sha256Hex(c.text));
  }

  // The directory the agent reports it logs to.
  reportLogDir(8, (dir / "reported").string());
  EXPECT_EQ(result(queue(8, kAgent, "fetchlog 10")), "");
  EXPECT_EQ(logs().back()["text"], "elsewhere\n");

  // A file that is missing, or cannot be read as a log.
  reportLogDir(8, (dir / "missing").string());
  EXPECT_EQ(result(queue(8, kAgent, "fetchlog 9")), fmt::format("error opening {}: No such file or directory",
                                                                (dir / "missing" / "tq-os-metrics.log").string()));
  reportLogDir(8, (dir / "fifo").string());
  EXPECT_EQ(result(queue(8, kAgent, "fetchlog 9")), "only regular files supported");
  EXPECT_NE(warden->Stderr().find("sending log for tq-os-metrics(7); 15 bytes; id 3"), std::string::npos);
}

TEST_F(CommandRun, KillprocStacktraceAndBadInput) {
  BackgroundProcess other(testing::ProcessSpec({"/bin/sleep", "60"}), (dir / "out").string());
  startWithAgents();
  const int agent7 = agentPid(7), agent8 = agentPid(8);

  // Bad input of every command, commands for agents and hosts the program
  // does not run, and a pid of another program: all answered with their
  // error, nothing touched.
  const std::uint64_t unknownHost = queue(99, kAgent, "shutdown");
  const std::uint64_t unknownAgent = queue(7, "tq-mysql-metrics", "shutdown");
  const std::vector<std::tuple<std::uint64_t, std::string, std::string, std::string>> bad = {
      {7, kAgent, "fetchlog", "invalid number of arguments (0) for fetchlog"},
      {7, kAgent, "fetchlog 1 2 3", "invalid number of arguments (3) for fetchlog"},
      {7, kAgent, "fetchlog -5", "invalid number of bytes for fetchlog: -5"},
      {7, kAgent, "fetchlog 5 x", "invalid id for fetchlog: x"},
      {7, kAgent, "killproc tq-os-metrics 7", "invalid number of arguments for killproc"},
      {7, kAgent, "killproc tq-os-metrics h 1", "invalid host for killproc: h"},
      {7, kAgent, "killproc tq-os-metrics 7 99999999999", "invalid pid for killproc: 99999999999"},
      {7, kAgent, fmt::format("killproc tq-os-metrics 0 {}", other.Pid()),
       fmt::format("wrong process name in killproc: pid {} is sleep, not tq-os-metrics", other.Pid())},
      {7, kAgent, fmt::format("killproc tq-os-metrics 8 {}", agent7),
       fmt::format("bad host 8 for pid {}; running with 7", agent7)},
      {7, kAgent, "sampling enable", "sampling [tq-os-metrics 7] [enable]: invalid agent"},
      {7, kAgent, "sampling", "sampling [tq-os-metrics 7] []: invalid arg count"},
      {7, kAgent, "shutdown", "shutdown valid only for the supervisor"},
      {hostID, "tq-warden", "shutdown maybe", "wrong argument for shutdown: maybe"},
      {hostID, "tq-warden", "shutdown true false", "invalid number of arguments for shutdown"},
      {7, kAgent, "stacktrace now", "stacktrace [tq-os-metrics 7]: invalid args [now]"},
      {hostID, "tq-warden", "stacktrace", fmt::format("stacktrace [tq-warden {}]: invalid agent", hostID)},
      {7, kAgent, "reboot now", "unknown command"},
  };
  std::vector<std::uint64_t> ids;
  for (const auto& [host, agent, line, error] : bad) ids.push_back(queue(host, agent, line));
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(std::get<2>(bad[i]));
    EXPECT_EQ(result(ids[i]), std::get<3>(bad[i])) << warden->Stderr();
  }
  EXPECT_TRUE(alive(other.Pid()));
  EXPECT_EQ(agentPid(7), agent7);
  EXPECT_EQ(agentPid(8), agent8);
  EXPECT_TRUE(result(unknownHost, std::chrono::milliseconds(100)).is_null());
  EXPECT_TRUE(result(unknownAgent, std::chrono::milliseconds(100)).is_null());

  // killproc: the agent is killed and its instance starts a new one; a pid
  // that is gone already is no failure.
  EXPECT_EQ(result(queue(7, kAgent, fmt::format("killproc tq-os-metrics 7 {}", agent7))), "");
  EXPECT_FALSE(alive(agent7));
  ASSERT_TRUE(Eventually([&] { return agentPid(7) != 0 && agentPid(7) != agent7; }, std::chrono::seconds(10)));
  EXPECT_EQ(result(queue(7, kAgent, fmt::format("killproc tq-os-metrics 0 {}", agent7))), "");
  EXPECT_EQ(agentPid(8), agent8);

  // stacktrace: the agent writes its stack and ends, and runs again.
  EXPECT_EQ(result(queue(8, kAgent, "stacktrace")), "");
  EXPECT_NE(warden->Stderr().find(fmt::format("SIGABRT: stack trace of tq-sample-agent pid {}", agent8)),
            std::string::npos)
      << warden->Stderr();
  EXPECT_TRUE(Eventually([&] { return agentPid(8) != 0 && agentPid(8) != agent8; }, std::chrono::seconds(10)));
  EXPECT_TRUE(alive(other.Pid()));
}

TEST_F(CommandRun, ShutdownWithAndWithoutTheAgents) {
  startWithAgents();
  const int agent7 = agentPid(7);
  const std::uint64_t keep = queue(hostID, "tq-warden", "shutdown False");
  EXPECT_EQ(warden->Wait(std::chrono::seconds(20)), 0) << warden->Stderr();
  EXPECT_EQ(result(keep), "");
  EXPECT_EQ(agentPid(7), agent7);

  // The next copy adopts the agents; a plain shutdown ends them too.
  warden = start();
  ASSERT_TRUE(Eventually(
      [&] { return warden->Stderr().find(fmt::format("found {} pid {}", kAgent, agent7)) != std::string::npos; },
      std::chrono::seconds(10)))
      << warden->Stderr();
  const std::uint64_t all = queue(hostID, "tq-warden", "shutdown");
  EXPECT_EQ(warden->Wait(std::chrono::seconds(20)), 0) << warden->Stderr();
  EXPECT_EQ(result(all), "");
  EXPECT_TRUE(Eventually([&] { return agentPid(7) == 0 && agentPid(8) == 0; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tq

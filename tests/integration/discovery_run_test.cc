// The real binary discovering the database servers users run: MariaDB,
// PostgreSQL and Redis (one of them password-protected) started the way the
// distribution starts them, found at start-up and registered with their
// agents in one request to tq-devapi.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/core/text.h"
#include "lib/digest/digest.h"
#include "testing/devapi_process.h"
#include "testing/subprocess.h"
#include "tests/integration/real_servers.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Eventually;

// A server the test expects in the registration request: its bindings (the
// host identity's), type, agents and the agents' "binding" option.
struct Wanted {
  std::string bindings;
  const char* type;
  std::vector<std::string> agents;
  std::string agentBinding;
};

class DiscoveryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tq-disc-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the program until its first registration request reaches the API,
  // checks that every wanted server is in it, and stops the program.
  // `then` runs before the program is stopped.
  void discoverAndExpect(const std::vector<std::string>& options, const std::vector<Wanted>& wanted,
                         const std::function<void(testing::BackgroundProcess&, testing::DevApiProcess&)>& then = {}) {
    testing::DevApiProcess api(TQ_DEVAPI_BINARY, (dir / "devapi").string());
    ASSERT_TRUE(api.Ok());
    std::vector<std::string> args = {TQ_WARDEN_BINARY,
                                     "--config-file=",
                                     "--api-token=" + testing::kDevToken,
                                     "--api-uri=" + api.APIURI(),
                                     "--cdn-uri=" + api.URL() + "/cdn/",
                                     "--lock-dir=" + (dir / "lock").string(),
                                     "--pid-dir=" + (dir / "run").string(),
                                     "--agent-install-dir=" + (dir / "bin").string(),
                                     "--download-dir=" + (dir / "download").string(),
                                     "--foreground",
                                     "--log-type=stderr",
                                     "--log-level=6",
                                     "--hostname=disc-test-host"};
    args.insert(args.end(), options.begin(), options.end());
    testing::BackgroundProcess warden(testing::ProcessSpec(args), (dir / "out").string());
    ASSERT_TRUE(Eventually([&] { return !api.State()["registrations"].empty(); }, std::chrono::seconds(30)))
        << warden.Stderr();
    const json state = api.State();
    const std::uint64_t osHost = state["hosts"][0]["id"].get<std::uint64_t>();
    // Other servers of this machine may be found too; ours must be there.
    std::map<std::string, json> byUUID;
    for (const auto& entry : state["registrations"][0]["data"]) byUUID[entry["host"]["uuid"]] = entry;
    for (const auto& w : wanted) {
      SCOPED_TRACE(w.bindings);
      const std::string uuid = digest::MD5Hex(fmt::format("{}/{}", osHost, w.bindings));
      ASSERT_TRUE(byUUID.contains(uuid)) << warden.Stderr();
      const json& entry = byUUID[uuid];
      EXPECT_EQ(entry["host"]["type"], w.type);
      EXPECT_EQ(entry["host"]["parent"], osHost);
      std::vector<std::string> agents;
      for (const auto& a : entry["agents"]) {
        agents.push_back(a["agent"]);
        EXPECT_EQ(a["config"]["binding"], w.agentBinding);
      }
      EXPECT_EQ(agents, w.agents);
    }
    registered = byUUID;
    EXPECT_TRUE(Eventually([&] { return warden.Stderr().find("registration successful for ") != std::string::npos; }))
        << warden.Stderr();
    if (then) then(warden, api);
    log = warden.Stderr();
    warden.Signal(SIGINT);
    EXPECT_EQ(warden.Wait(std::chrono::seconds(20)), 0) << warden.Stderr();
  }

  fs::path dir;
  std::map<std::string, json> registered;
  std::string log;
};

TEST_F(DiscoveryRun, RegistersTheServersOfThisMachineInOneRequest) {
  testing::RedisServer redis(dir / "redis", "127.0.0.1");
  testing::RedisServer locked(dir / "locked", "127.0.0.1", {"--requirepass", "s3cret"});
  testing::MariaDBServer maria(dir / "maria", "127.0.0.1");
  testing::PostgresServer postgres(dir / "pg", "127.0.0.1");
  for (const auto* s : std::initializer_list<const testing::RealServer*>{&redis, &locked, &maria, &postgres}) {
    if (!s->Unavailable().empty()) GTEST_SKIP() << s->Unavailable();
  }
  // Every server listening before the program starts: its first round
  // finds them all.
  auto listening = [](int port) {
    return testing::RunProcess({{"/usr/bin/bash", "-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", port)}}).status ==
           0;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        return listening(redis.Port()) && listening(locked.Port()) && listening(maria.Port()) &&
               listening(postgres.Port());
      },
      std::chrono::seconds(60)))
      << maria.Log() << postgres.Log();

  auto at = [](int port) { return fmt::format("127.0.0.1:{}", port); };
  // The same servers configured by the user as well, by name: names are not
  // resolved, so they are hosts of their own, with the credentials their
  // agents need.
  auto named = [](int port) { return fmt::format("localhost:{}", port); };
  const std::string uris = fmt::format(
      "--drv-manual-host-uri=maria=mysql://monitor:m0n%40pw@localhost:{}/mysql,"
      "pg=postgres://postgres@localhost:{}/postgres?sslmode=disable,cache=redis://:s3cret@localhost:{}",
      maria.Port(), postgres.Port(), locked.Port());
  discoverAndExpect(
      // Debian's redis-server runs redis-check-rdb: the name users know
      // must find it alone.
      {"--drv-redis-daemon=redis-server", uris, "--host-discovery-interval=2s"},
      {
          {at(redis.Port()), "redis", {"tq-redis-metrics", "tq-redis-query"}, at(redis.Port())},
          {at(locked.Port()), "redis", {"tq-redis-metrics", "tq-redis-query"}, at(locked.Port())},
          {at(maria.Port()), "mysql", {"tq-mysql-metrics", "tq-mysql-query"}, at(maria.Port())},
          {at(postgres.Port()), "pgsql", {"tq-pgsql-metrics", "tq-pgsql-query"}, at(postgres.Port())},
          {named(maria.Port()), "mysql", {"tq-mysql-metrics"}, named(maria.Port())},
          {named(postgres.Port()), "pgsql", {"tq-pgsql-metrics"}, named(postgres.Port())},
          {named(locked.Port()), "redis", {"tq-redis-metrics"}, named(locked.Port())},
      },
      [&](testing::BackgroundProcess& warden, testing::DevApiProcess& api) {
        // The next round finds the same hosts as known ones: they are
        // listed again, by the same ids, and no agent is set up twice.
        json later;
        EXPECT_TRUE(Eventually(
            [&] {
              later = api.State()["registrations"];
              return later.size() >= 2;
            },
            std::chrono::seconds(15)))
            << warden.Stderr();
        if (later.size() < 2) return;
        std::size_t again = 0;
        for (const auto& entry : later[1]["data"]) {
          // Servers other tests start meanwhile may be new in later rounds.
          if (!registered.contains(entry["host"]["uuid"].get<std::string>())) continue;
          ++again;
          EXPECT_TRUE(entry["agents"].empty()) << entry.dump();
        }
        EXPECT_EQ(again, registered.size()) << later[1].dump();
      });
  auto credentials = [&](int port) {
    return registered.at(
        digest::MD5Hex(fmt::format("{}/{}", registered.begin()->second["host"]["parent"].get<std::uint64_t>(),
                                   named(port))))["host"]["credentials"];
  };
  EXPECT_EQ(credentials(maria.Port()), json({{"host", "localhost"},
                                             {"port", std::to_string(maria.Port())},
                                             {"user", "monitor"},
                                             {"pass", "m0n@pw"},
                                             {"db", "mysql"}}));
  EXPECT_EQ(credentials(postgres.Port()), json({{"host", "localhost"},
                                                {"port", std::to_string(postgres.Port())},
                                                {"user", "postgres"},
                                                {"db", "postgres"},
                                                {"sslMode", "disable"},
                                                {"sslEnabled", "true"}}));
  EXPECT_EQ(credentials(locked.Port()),
            json({{"host", "localhost"}, {"port", std::to_string(locked.Port())}, {"user", ""}, {"pass", "s3cret"}}));
  // Passwords travel to the service only.
  for (const char* secret : {"m0n%40pw", "m0n@pw", "s3cret"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  for (const auto& [uuid, entry] : registered) {
    const bool configured = entry["host"].contains("credentials");
    EXPECT_EQ(entry["host"]["options"]["query-capture"], configured ? "poll" : "sniff");
  }
}

// A stand-in started under a server's program name; its ports once it
// listens, none when they could not be had.
struct StandIn {
  StandIn(const fs::path& dir, const std::string& program, std::vector<std::string> args)
      : process(testing::ProcessSpec(withProgram(dir, program, std::move(args))), (dir / program).string() + ".out") {}

  static std::vector<std::string> withProgram(const fs::path& dir, const std::string& program,
                                              std::vector<std::string> args) {
    const fs::path exe = dir / "standins" / program;
    fs::create_directories(exe.parent_path());
    fs::create_directories(dir / (program + ".out"));
    fs::copy_file(TQ_FAKE_SERVER, exe, fs::copy_options::overwrite_existing);
    args.insert(args.begin(), exe.string());
    return args;
  }

  // The ports, or an empty list with the reason in `unavailable`.
  std::vector<int> Ports() {
    std::string out;
    if (!Eventually([&] {
          out = process.Stdout();
          return out.find('\n') != std::string::npos;
        })) {
      unavailable = "no answer: " + process.Stderr();
      return {};
    }
    if (!out.starts_with("ports")) {
      unavailable = out;
      return {};
    }
    std::vector<int> ports;
    for (const auto& word : core::Split(out.substr(6, out.find('\n') - 6), ' ')) ports.push_back(std::stoi(word));
    return ports;
  }

  testing::BackgroundProcess process;
  std::string unavailable;
};

TEST_F(DiscoveryRun, FindsMongoDBElasticsearchAndVitessByHowTheyLook) {
  StandIn mongod(dir, "mongod", {"--listen", "0", "--config", "/etc/mongod.conf"});
  StandIn es(dir, "java",
             {"-Xms1g", "-cp", "/usr/share/elasticsearch/lib/*", "org.elasticsearch.bootstrap.Elasticsearch",
              "--listen", "9200", "--listen", "9300"});
  StandIn vtgate(dir, "vtgate", {"--mysql", "0", "--health", "0", "ok"});
  const auto mongoPorts = mongod.Ports(), esPorts = es.Ports(), vtPorts = vtgate.Ports();
  if (esPorts.empty()) GTEST_SKIP() << "Elasticsearch's port 9200 is not free here: " << es.unavailable;
  ASSERT_EQ(mongoPorts.size(), 1u) << mongod.unavailable;
  ASSERT_EQ(vtPorts.size(), 2u) << vtgate.unavailable;

  auto at = [](int port) { return fmt::format("127.0.0.1:{}", port); };
  const std::string vtMySQL = at(vtPorts[0]), vtHTTP = "http://" + at(vtPorts[1]);
  discoverAndExpect({"--use-drivers=mongo,es,vitess"},
                    {
                        {at(mongoPorts[0]), "mongo", {"tq-mongo-metrics", "tq-mongo-query"}, at(mongoPorts[0])},
                        // Of Elasticsearch's ports the REST port is the server's.
                        {at(9200), "es", {"tq-es-metrics", "tq-es-query"}, at(9200)},
                        {vtMySQL + "," + vtHTTP, "vitess", {"tq-vitess-metrics", "tq-mysql-query"}, vtMySQL},
                    });
}

}  // namespace
}  // namespace tq

// The real binary discovering the database servers users run: MariaDB,
// PostgreSQL and Redis (one of them password-protected) started the way the
// distribution starts them, found at start-up and registered with their
// agents in one request to tq-devapi.

#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/digest/digest.h"
#include "testing/devapi_process.h"
#include "testing/subprocess.h"
#include "tests/integration/real_servers.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Eventually;

TEST(DiscoveryRun, RegistersTheServersOfThisMachineInOneRequest) {
  const fs::path dir = fs::temp_directory_path() / ("tq-disc-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  {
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
      return testing::RunProcess({{"/usr/bin/bash", "-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", port)}})
                 .status == 0;
    };
    ASSERT_TRUE(Eventually(
        [&] {
          return listening(redis.Port()) && listening(locked.Port()) && listening(maria.Port()) &&
                 listening(postgres.Port());
        },
        std::chrono::seconds(60)))
        << maria.Log() << postgres.Log();

    testing::DevApiProcess api(TQ_DEVAPI_BINARY, (dir / "devapi").string());
    ASSERT_TRUE(api.Ok());
    testing::BackgroundProcess warden(
        testing::ProcessSpec({TQ_WARDEN_BINARY, "--config-file=", "--api-token=" + testing::kDevToken,
                              "--api-uri=" + api.APIURI(), "--cdn-uri=" + api.URL() + "/cdn/",
                              "--lock-dir=" + (dir / "lock").string(), "--pid-dir=" + (dir / "run").string(),
                              "--agent-install-dir=" + (dir / "bin").string(),
                              "--download-dir=" + (dir / "download").string(), "--foreground", "--log-type=stderr",
                              "--log-level=6", "--hostname=disc-test-host",
                              // Debian's redis-server runs redis-check-rdb: the
                              // name users know must find it alone.
                              "--drv-redis-daemon=redis-server"}),
        (dir / "out").string());
    ASSERT_TRUE(Eventually([&] { return !api.State()["registrations"].empty(); }, std::chrono::seconds(30)))
        << warden.Stderr();
    const json state = api.State();
    const std::uint64_t osHost = state["hosts"][0]["id"].get<std::uint64_t>();
    // Other servers of this machine may be found too; ours must be there.
    std::map<std::string, json> byUUID;
    for (const auto& entry : state["registrations"][0]["data"]) byUUID[entry["host"]["uuid"]] = entry;
    struct wanted {
      int port;
      const char* type;
      std::vector<std::string> agents;
    } servers[] = {
        {redis.Port(), "redis", {"tq-redis-metrics", "tq-redis-query"}},
        {locked.Port(), "redis", {"tq-redis-metrics", "tq-redis-query"}},
        {maria.Port(), "mysql", {"tq-mysql-metrics", "tq-mysql-query"}},
        {postgres.Port(), "pgsql", {"tq-pgsql-metrics", "tq-pgsql-query"}},
    };
    for (const auto& w : servers) {
      const std::string bindings = fmt::format("127.0.0.1:{}", w.port);
      SCOPED_TRACE(bindings);
      const std::string uuid = digest::MD5Hex(fmt::format("{}/{}", osHost, bindings));
      ASSERT_TRUE(byUUID.contains(uuid)) << warden.Stderr();
      const json& entry = byUUID[uuid];
      EXPECT_EQ(entry["host"]["type"], w.type);
      EXPECT_EQ(entry["host"]["parent"], osHost);
      EXPECT_EQ(entry["host"]["options"]["query-capture"], "sniff");
      std::vector<std::string> agents;
      for (const auto& a : entry["agents"]) {
        agents.push_back(a["agent"]);
        EXPECT_EQ(a["config"]["binding"], bindings);
      }
      EXPECT_EQ(agents, w.agents);
    }
    EXPECT_TRUE(Eventually([&] { return warden.Stderr().find("registration successful for ") != std::string::npos; }))
        << warden.Stderr();
    warden.Signal(SIGINT);
    EXPECT_EQ(warden.Wait(std::chrono::seconds(20)), 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tq

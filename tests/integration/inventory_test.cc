// Real database servers found by name, with their listening addresses and
// parent pids: Redis, PostgreSQL and MariaDB started on free loopback ports
// with throwaway data directories.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/inventory/bindings.h"
#include "lib/inventory/inventory.h"
#include "testing/subprocess.h"
#include "tests/integration/real_servers.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProcess;
using testing::Eventually;

// The bindings of the processes running `program` that are children of
// `parent` (or any parent when 0), as texts.
std::vector<std::string> bindingsOf(const std::string& program, int pid) {
  auto found = inventory::LookupProcessBindings(pid, 0, program, true);
  if (!found || !*found) return {};
  return (*found)->Bind;
}

std::vector<int> pidsOf(const std::string& program) {
  auto pids = inventory::FindProcesses(program);
  return pids ? *pids : std::vector<int>{};
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

class RealServers : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tq-inventory-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(RealServers, RedisOnBothLoopbacks) {
  testing::RedisServer redis(dir / "redis", "127.0.0.1 ::1");
  if (!redis.Unavailable().empty()) GTEST_SKIP() << redis.Unavailable();
  const std::string port = std::to_string(redis.Port());
  std::vector<std::string> want = {"127.0.0.1:" + port, "[::1]:" + port};
  ASSERT_TRUE(Eventually([&] { return bindingsOf("redis-server", redis.Pid()) == want; })) << redis.Log();
  // Debian's redis-server is a link to redis-check-rdb: both the name it was
  // started by and its executable's name find it.
  EXPECT_TRUE(contains(pidsOf("redis-server"), redis.Pid()));
  EXPECT_TRUE(contains(pidsOf("redis-check-rdb"), redis.Pid()));
  auto parent = inventory::ParentPid(redis.Pid());
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(*parent, getpid());
}

TEST_F(RealServers, PostgresWorkersHaveThePostmasterAsParent) {
  testing::PostgresServer postgres(dir, "127.0.0.1,::1");
  if (!postgres.Unavailable().empty()) GTEST_SKIP() << postgres.Unavailable();
  const std::string port = std::to_string(postgres.Port());
  std::vector<std::string> want = {"127.0.0.1:" + port, "[::1]:" + port};
  // The postmaster of this data directory, as it records itself: another
  // PostgreSQL on the machine is never taken for it. A loaded 2-core
  // machine may take a while to start it and its workers.
  const auto slow = std::chrono::seconds(60);
  int postmaster = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        postmaster = postgres.Postmaster();
        return postmaster > 0 && bindingsOf("postgres", postmaster) == want;
      },
      slow))
      << postgres.Log();
  EXPECT_TRUE(contains(pidsOf("postgres"), postmaster));
  // The background workers (checkpointer, writer, ...) are children of the
  // postmaster, found under the same name.
  EXPECT_TRUE(Eventually(
      [&] {
        for (int pid : pidsOf("postgres")) {
          auto parent = inventory::ParentPid(pid);
          if (parent && *parent == postmaster) return true;
        }
        return false;
      },
      slow));
}

TEST_F(RealServers, MariaDBFoundUnderItsLinkedName) {
  testing::MariaDBServer maria(dir, "127.0.0.1");
  if (!maria.Unavailable().empty()) GTEST_SKIP() << maria.Unavailable();
  std::vector<std::string> want = {"127.0.0.1:" + std::to_string(maria.Port())};
  ASSERT_TRUE(Eventually([&] { return bindingsOf("mariadbd", maria.Pid()) == want; }, std::chrono::seconds(30)))
      << maria.Log();
  EXPECT_TRUE(contains(pidsOf("mariadbd"), maria.Pid()));
}

}  // namespace
}  // namespace tq

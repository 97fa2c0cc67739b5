// Real database servers found by name, with their listening addresses and
// parent pids: Redis, PostgreSQL and MariaDB started on free loopback ports
// with throwaway data directories.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/inventory/bindings.h"
#include "lib/inventory/inventory.h"
#include "testing/subprocess.h"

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
  if (!fs::exists("/usr/bin/redis-server")) GTEST_SKIP() << "redis-server is not installed";
  int port = testing::FreePort();
  fs::create_directories(dir / "redis");
  BackgroundProcess redis({{"/usr/bin/redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1 ::1",
                            "--save", "", "--appendonly", "no", "--dir", (dir / "redis").string()}},
                          (dir / "redis").string());
  std::vector<std::string> want = {"127.0.0.1:" + std::to_string(port), "[::1]:" + std::to_string(port)};
  ASSERT_TRUE(Eventually([&] { return bindingsOf("redis-server", redis.Pid()) == want; }))
      << testing::ReadFile((dir / "redis/stdout").string());
  // Debian's redis-server is a link to redis-check-rdb: the executable's name
  // is what a lookup by name matches.
  EXPECT_TRUE(contains(pidsOf("redis-check-rdb"), redis.Pid()));
  auto parent = inventory::ParentPid(redis.Pid());
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(*parent, getpid());
}

TEST_F(RealServers, PostgresWorkersHaveThePostmasterAsParent) {
  const std::string bin = "/usr/lib/postgresql/15/bin/";
  if (!fs::exists(bin + "postgres") || geteuid() != 0)
    GTEST_SKIP() << "needs PostgreSQL 15 and root (to run it as postgres)";
  fs::path data = dir / "pg";
  fs::create_directories(data);
  ASSERT_EQ(testing::RunProcess({{"/usr/bin/chown", "-R", "postgres", dir.string()}}).status, 0);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto init = testing::RunProcess(
      {{"/usr/sbin/runuser", "-u", "postgres", "--", bin + "initdb", "-D", data.string(), "--auth=trust", "--no-sync"},
       {},
       "",
       std::chrono::seconds(60)});
  ASSERT_EQ(init.status, 0) << init.err;
  int port = testing::FreePort();
  fs::create_directories(dir / "pgout");
  BackgroundProcess postgres(
      {{"/usr/sbin/runuser", "-u", "postgres", "--", bin + "postgres", "-D", data.string(), "-p", std::to_string(port),
        "-c", "listen_addresses=127.0.0.1,::1", "-c", "unix_socket_directories=" + data.string()}},
      (dir / "pgout").string());
  std::vector<std::string> want = {"127.0.0.1:" + std::to_string(port), "[::1]:" + std::to_string(port)};
  // The postmaster of this data directory, as it records itself: another
  // PostgreSQL on the machine is never taken for it. A loaded 2-core
  // machine may take a while to start it and its workers.
  const auto slow = std::chrono::seconds(60);
  int postmaster = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        std::string pidLine = testing::ReadFile((data / "postmaster.pid").string());
        postmaster = std::atoi(pidLine.c_str());
        return postmaster > 0 && bindingsOf("postgres", postmaster) == want;
      },
      slow))
      << postgres.Stderr();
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
  postgres.Signal(SIGTERM);
  postgres.Wait(std::chrono::seconds(15));
}

TEST_F(RealServers, MariaDBFoundUnderItsLinkedName) {
  if (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db"))
    GTEST_SKIP() << "MariaDB is not installed";
  fs::path data = dir / "maria";
  fs::create_directories(data);
  auto init = testing::RunProcess({{"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data.string(),
                                    "--user=root", "--auth-root-authentication-method=normal", "--skip-test-db"},
                                   {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"},
                                   "",
                                   std::chrono::seconds(120)});
  ASSERT_EQ(init.status, 0) << init.err;
  int port = testing::FreePort();
  fs::create_directories(dir / "mout");
  BackgroundProcess maria(
      {{"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + data.string(), "--user=root",
        "--port=" + std::to_string(port), "--bind-address=127.0.0.1", "--socket=" + (data / "sock").string(),
        "--skip-networking=0", "--pid-file=" + (data / "pid").string()}},
      (dir / "mout").string());
  std::vector<std::string> want = {"127.0.0.1:" + std::to_string(port)};
  ASSERT_TRUE(Eventually([&] { return bindingsOf("mariadbd", maria.Pid()) == want; }, std::chrono::seconds(30)))
      << maria.Stderr();
  EXPECT_TRUE(contains(pidsOf("mariadbd"), maria.Pid()));
  maria.Signal(SIGTERM);
  maria.Wait(std::chrono::seconds(20));
}

}  // namespace
}  // namespace tq

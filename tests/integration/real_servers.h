/*
 * Each constructor does the whole job in order: check for the programs, prepare a data directory,
 * pick a port, launch the server. The first step that fails leaves its reason in unavailable_ and
 * returns, so process_ stays null and the port and pid stay 0. A test therefore looks at
 * Unavailable() before it uses the other accessors. The constructors do not poll the port, so a
 * caller must wait until the server accepts connections. The base destructor stops whatever was
 * launched.
 */
#pragma once
// Real database servers for the tests, started the way the distribution
// starts them, on free loopback ports with throwaway data directories, and
// ended by their pids: Redis, PostgreSQL (as the postgres user, so it needs
// root) and MariaDB.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace tq::testing {

class RealServer {
 public:
  // Why the server cannot run here (a skip reason), or "" when it started.
  const std::string& Unavailable() const { return unavailable_; }
  // Chosen before the launch and bound by the server itself, so a set port does not yet mean that
  // something listens. It is 0 when the server is unavailable.
  int Port() const { return port_; }
  // The server process: the one holding the listening sockets.
  int Pid() const { return pid_; }
  // Standard error comes first and standard output after it, so the two are not interleaved by
  // time.
  std::string Log() const { return process_ ? process_->Stderr() + process_->Stdout() : ""; }
  // Asks with SIGTERM so the server can shut down in order, then waits up to 20 seconds for it. A
  // server that never launched has nothing to stop.
  ~RealServer() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(20));
  }

 protected:
  std::unique_ptr<BackgroundProcess> process_;
  std::string unavailable_;
  // pid_ is filled in by the derived classes: Redis and MariaDB set it at launch, PostgreSQL when
  // Postmaster() is called.
  int port_ = 0, pid_ = 0;
};

// Debian's /usr/bin/redis-server (a link to redis-check-rdb).
class RedisServer final : public RealServer {
 public:
  RedisServer(const std::filesystem::path& dir, const std::string& bind, std::vector<std::string> extra = {}) {
    if (!std::filesystem::exists("/usr/bin/redis-server")) {
      unavailable_ = "redis-server is not installed";
      return;
    }
    port_ = FreePort();
    std::filesystem::create_directories(dir);
    std::vector<std::string> args{"/usr/bin/redis-server",
                                  "--port",
                                  std::to_string(port_),
                                  "--bind",
                                  bind,
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--dir",
                                  dir.string()};
    // The caller's options go last, after the defaults above.
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<BackgroundProcess>(ProcessSpec(args), dir.string());
    // The server is launched directly and stays in the foreground, so the child's pid is the
    // server's own.
    pid_ = process_->Pid();
  }
};

// Launched through runuser, so the child's pid is not taken for the server's: Pid() stays 0 until
// Postmaster() has read it from the data directory.
class PostgresServer final : public RealServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
  PostgresServer(const std::filesystem::path& dir, const std::string& listen) {
    namespace fs = std::filesystem;
    // Both initdb and postgres refuse to run as root, while switching to the postgres user needs
    // root, hence the check for effective uid 0.
    if (!fs::exists(std::string(kBin) + "postgres") || geteuid() != 0) {
      unavailable_ = "needs PostgreSQL 15 and root (to run it as postgres)";
      return;
    }
    data_ = dir / "pg";
    fs::create_directories(data_);
    // initdb runs as postgres and must be able to write here, so ownership changes before it
    // starts.
    if (RunProcess({{"/usr/bin/chown", "-R", "postgres", dir.string()}}).status != 0) {
      unavailable_ = "cannot give the data directory to postgres";
      return;
    }
    // Mode 0711: other users may pass through to paths they know but cannot list the directory.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto init = RunProcess({{"/usr/sbin/runuser", "-u", "postgres", "--", std::string(kBin) + "initdb", "-D",
                             data_.string(), "--auth=trust", "--no-sync"},
                            {},
                            "",
                            std::chrono::seconds(60)});
    if (init.status != 0) {
      unavailable_ = "initdb failed: " + init.err;
      return;
    }
    port_ = FreePort();
    // Created after the chown, so it stays with the calling user, and beside the data directory
    // rather than in it.
    fs::create_directories(dir / "out");
    // The socket directory is moved into the data directory, which postgres owns, so the server
    // does not depend on the system-wide one or collide with an installed server.
    process_ = std::make_unique<BackgroundProcess>(
        ProcessSpec({"/usr/sbin/runuser", "-u", "postgres", "--", std::string(kBin) + "postgres", "-D", data_.string(),
                     "-p", std::to_string(port_), "-c", "listen_addresses=" + listen, "-c",
                     "unix_socket_directories=" + data_.string()}),
        (dir / "out").string());
  }
  // The postmaster, as it records itself (0 until it has).
  int Postmaster() {
    // The first line of postmaster.pid is the pid, and atoi stops at its end. An empty read gives
    // 0, so a caller can repeat this until it is nonzero.
    pid_ = std::atoi(ReadFile((data_ / "postmaster.pid").string()).c_str());
    return pid_;
  }

 private:
  std::filesystem::path data_;
};

// Its subdirectories, maria and mout, differ from PostgreSQL's pg and out, so both servers can
// share one parent directory.
class MariaDBServer final : public RealServer {
 public:
  MariaDBServer(const std::filesystem::path& dir, const std::string& bind) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db")) {
      unavailable_ = "MariaDB is not installed";
      return;
    }
    const fs::path data = dir / "maria";
    fs::create_directories(data);
    // The installer is a shell script that calls other programs, so it is given a PATH. The normal
    // root authentication lets a client log in as root over TCP, without the socket plugin's check
    // of the system user.
    auto init = RunProcess({{"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data.string(),
                             "--user=root", "--auth-root-authentication-method=normal", "--skip-test-db"},
                            {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"},
                            "",
                            std::chrono::seconds(120)});
    if (init.status != 0) {
      unavailable_ = "mariadb-install-db failed: " + init.err;
      return;
    }
    port_ = FreePort();
    fs::create_directories(dir / "mout");
    // --no-defaults has to be the first option; it keeps the machine's own configuration files
    // out. mariadbd runs as root only when --user=root says so.
    process_ = std::make_unique<BackgroundProcess>(
        ProcessSpec({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + data.string(), "--user=root",
                     "--port=" + std::to_string(port_), "--bind-address=" + bind,
                     "--socket=" + (data / "sock").string(), "--skip-networking=0",
                     "--pid-file=" + (data / "pid").string()}),
        (dir / "mout").string());
    pid_ = process_->Pid();
  }
};

}  // namespace tq::testing

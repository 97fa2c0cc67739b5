#pragma once
// Loopback servers that follow a script: a TCP listener whose connections a
// test function handles byte by byte (a fake SOCKS5 proxy, a server that
// never answers), and a DNS server with a fixed table.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/xnet/addr.h"
#include "lib/xnet/conn.h"

namespace tq::xnet::testing {

class ScriptedServer {
 public:
  // Runs `script` for each accepted connection, one at a time, on the
  // server's thread; the connection is closed when the script returns.
  using Script = std::function<void(Conn& conn)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  void run();

  Script script_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<int> current_{-1};
  std::thread thread_;
};

// Reads until the peer closes (or the server stops): a server that accepts
// and never says anything.
void ReadUntilClosed(Conn& conn);

// Answers A and AAAA questions from `table` (lower-case names without the
// final dot); NXDOMAIN for other names.
class FakeDnsServer {
 public:
  explicit FakeDnsServer(std::map<std::string, std::vector<IP>> table);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_.load(); }

 private:
  void run();

  std::map<std::string, std::vector<IP>> table_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = -1;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace tq::xnet::testing

#pragma once
// Real proxies for the transport tests: tinyproxy (HTTP) and microsocks
// (SOCKS5 with user name and password), each on a free loopback port with its
// own configuration in a temporary directory, stopped by pid.

#include <chrono>
#include <memory>
#include <string>

#include "lib/core/error.h"
#include "testing/subprocess.h"

namespace tq::xnet::testing {

// Writes `content` to `path`, replacing what was there.
void WriteFile(const std::string& path, const std::string& content);

// A loopback port that was free a moment ago.
int FreeLoopbackPort();
// Polls until 127.0.0.1:port accepts a connection; false after `limit`.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

inline constexpr const char* kTinyproxyPath = "/usr/bin/tinyproxy";
inline constexpr const char* kMicrosocksPath = "/usr/bin/microsocks";

class Tinyproxy {
 public:
  // Listens on 127.0.0.1, admits 127.0.0.1, logs each connection to Log().
  static core::Result<std::unique_ptr<Tinyproxy>> Start(const std::string& dir);
  ~Tinyproxy() { Stop(); }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;
  void Stop();

 private:
  Tinyproxy(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
  std::string dir_;
  int port_;
  std::unique_ptr<tq::testing::BackgroundProcess> process_;
};

class Microsocks {
 public:
  static core::Result<std::unique_ptr<Microsocks>> Start(const std::string& dir, const std::string& user,
                                                         const std::string& password);
  ~Microsocks() { Stop(); }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Output() const;
  void Stop();

 private:
  Microsocks(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
  std::string dir_;
  int port_;
  std::unique_ptr<tq::testing::BackgroundProcess> process_;
};

}  // namespace tq::xnet::testing

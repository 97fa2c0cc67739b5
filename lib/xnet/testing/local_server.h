#pragma once
// Destinations for transport tests: an HTTP or HTTPS server on a loopback
// port (cpp-httplib), and self-signed certificates for it.

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "lib/core/error.h"

namespace tq::xnet::testing {

struct TestCert {
  std::string certPath, keyPath;
  std::string certPem;
};

// A self-signed certificate for "localhost" and 127.0.0.1 (EC P-256, made
// with the openssl program) written into `dir`.
core::Result<TestCert> MakeSelfSignedCert(const std::string& dir);

class LocalServer {
 public:
  LocalServer();                               // plain HTTP
  explicit LocalServer(const TestCert& cert);  // HTTPS
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Register handlers here before Start.
  httplib::Server& Http() { return *server_; }
  // Listens on 127.0.0.1 (a free port) and serves on a thread.
  void Start();
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for a TLS server).
  std::string URL(const std::string& path = "/") const;
  std::string URLFor(const std::string& host, const std::string& path = "/") const;
  // Connections accepted so far (each one a TCP and, for HTTPS, a TLS
  // handshake).
  int Connections() const { return accepted_->load(); }
  int Requests() const;

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
  mutable std::mutex mu_;
  int requests_ = 0;
};

}  // namespace tq::xnet::testing

#pragma once
// The development API server: speaks the service's API from memory, serves a
// download directory, and offers admin endpoints to set what the service
// wants, queue commands, read what it received and inject faults.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "tools/tq-devapi/state.h"

namespace httplib {
class Server;
}

namespace tq::devapi {

struct ServerOptions {
  std::string token;                // the bearer token API calls must carry
  std::string downloadDir;          // served under /cdn/
  std::string stateFile;            // empty: memory only
  std::string tlsCert, tlsKey;      // both set: serve HTTPS
  std::size_t requestsKept = 1000;  // answered requests listed by GET /admin/requests
  std::string requestLog;           // non-empty: one line per request answered is appended here
  // Connections served at once (0: the HTTP library's default, 8 on a small
  // machine). A kept-alive connection holds its worker until it has been
  // idle for 5 s, so a fleet of clients needs about one worker per client.
  std::size_t workers = 0;
};

// The rule for API tokens: exactly 32 ASCII letters or digits.
core::Status CheckToken(std::string_view token);

// A fault applied to matching API requests (admin: PUT /admin/faults).
struct Fault {
  std::string method;            // empty: any
  std::string pathRegex = ".*";  // searched for in the request path
  std::regex path{pathRegex};    // pathRegex compiled
  int status = 0;                // answer with this status (0: pass through after the delay)
  std::string reason;            // X-TQ-Status-Reason header
  std::string body;              // answer body
  std::string location;          // Location header (redirects)
  int delayMs = 0;
  int count = -1;  // how many requests it applies to; -1 forever
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  core::Status Load() { return state_.Load(); }
  // Opens the request log when one is asked for, binds host:port (port 0
  // picks a free one) and serves on a task of its own.
  core::Result<int> Start(const std::string& host, int port);
  void Stop();
  State& state() { return state_; }
  std::string BaseURL() const;  // http(s)://host:port

 private:
  void routes();
  bool applyFault(const std::string& method, const std::string& path, void* response);
  void recordRequest(nlohmann::json entry, const std::string& logLine);

  ServerOptions options_;
  State state_;
  std::unique_ptr<httplib::Server> http_;
  std::thread serving_;
  std::string host_;
  int port_ = 0;
  std::mutex faultsMu_;
  std::vector<Fault> faults_;
  std::mutex requestsMu_;
  std::deque<nlohmann::json> requests_;  // newest last
  std::FILE* requestLog_ = nullptr;      // guarded by requestsMu_
  std::atomic<bool> deactivated_{false};
  std::mutex gatewayMu_;
  std::string gatewayAnswer_ = R"({"TQSG":"OK"})";
  core::Notification stopping_;
};

}  // namespace tq::devapi

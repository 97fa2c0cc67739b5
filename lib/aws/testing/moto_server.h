#pragma once
// moto_server (a local imitation of the AWS APIs) as a test fixture: started
// on a free loopback port, reset between tests, killed by pid at the end.
// Tests skip when the program is not installed.

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/subprocess.h"

namespace tq::aws::testing {

class MotoServer {
 public:
  // TQ_MOTO_SERVER, the machine image's copy, or moto_server on PATH; ""
  // when there is none.
  static std::string Binary() {
    namespace fs = std::filesystem;
    if (const char* set = std::getenv("TQ_MOTO_SERVER"); set && *set) return set;
    const std::string image = "/root/.pyenv/shims/moto_server";
    if (::access(image.c_str(), X_OK) == 0) return image;
    if (const char* path = std::getenv("PATH")) {
      std::string dirs = path;
      size_t start = 0;
      while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/moto_server";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
      }
    }
    return "";
  }

  explicit MotoServer(const std::string& dir) {
    std::string binary = Binary();
    if (binary.empty()) return;
    std::filesystem::create_directories(dir);
    port_ = tq::testing::FreePort();
    if (port_ <= 0) return;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir};
    process_ = std::make_unique<tq::testing::BackgroundProcess>(
        tq::testing::ProcessSpec({binary, "-H", "127.0.0.1", "-p", std::to_string(port_)}, env), dir);
    // Python's start-up dominates; a slow machine may need several seconds.
    ready_ = tq::testing::Eventually(
        [&] {
          httplib::Client client("127.0.0.1", port_);
          client.set_connection_timeout(std::chrono::milliseconds(200));
          return static_cast<bool>(client.Get("/moto-api/data.json"));
        },
        std::chrono::seconds(30));
  }
  ~MotoServer() {
    if (process_) {
      process_->Signal(SIGKILL);
      process_->Wait();
    }
  }
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  bool Ok() const { return ready_; }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return process_ ? process_->Stderr() : ""; }

  // Forgets every resource created so far.
  bool Reset() const { return post("/moto-api/reset", ""); }
  // From now on every request must carry a valid signature by a key that
  // moto's IAM knows ("0"), or none is checked again ("inf").
  bool RequireSignatures(bool on) const { return post("/moto-api/reset-auth", on ? "0" : "inf"); }

 private:
  bool post(const std::string& path, const std::string& body) const {
    httplib::Client client("127.0.0.1", port_);
    auto r = client.Post(path, body, "text/plain");
    return r && r->status == 200;
  }

  int port_ = -1;
  bool ready_ = false;
  std::unique_ptr<tq::testing::BackgroundProcess> process_;
};

}  // namespace tq::aws::testing

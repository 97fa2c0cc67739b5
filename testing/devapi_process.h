#pragma once
// The real development API server as a test fixture: started on a free
// loopback port, driven through its admin endpoints, killed (by pid) at the
// end.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/subprocess.h"

namespace tq::testing {

inline const std::string kDevToken = "0123456789abcdef0123456789abcdef";

class DevApiProcess {
 public:
  DevApiProcess(const std::string& binary, const std::string& dir, const std::string& downloadDir = "") {
    std::filesystem::create_directories(dir);
    std::string portFile = dir + "/port";
    std::vector<std::string> args = {binary, "--listen=127.0.0.1:0", "--token=" + kDevToken, "--port-file=" + portFile};
    if (!downloadDir.empty()) args.push_back("--download-dir=" + downloadDir);
    process_ = std::make_unique<BackgroundProcess>(ProcessSpec(args), dir);
    Eventually([&] { return !ReadFile(portFile).empty(); });
    port_ = std::stoi("0" + ReadFile(portFile));
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  ~DevApiProcess() {
    process_->Signal(15);
    process_->Wait();
  }
  bool Ok() const { return port_ > 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string APIURI() const { return URL() + "/api"; }
  nlohmann::json State() {
    auto r = admin_->Get("/admin/state");
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  int Delete(const std::string& path) {
    auto r = admin_->Delete(path);
    return r ? r->status : -1;
  }
  int Put(const std::string& path, const std::string& body) {
    auto r = admin_->Put(path, body, "application/json");
    return r ? r->status : -1;
  }
  // The answer's body parsed, null when there is none.
  nlohmann::json Post(const std::string& path, const std::string& body) {
    auto r = admin_->Post(path, body, "text/plain");
    return r && !r->body.empty() ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> admin_;
};

}  // namespace tq::testing

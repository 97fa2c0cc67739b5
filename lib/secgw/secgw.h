#pragma once
// The client of a Security Gateway, used by the installer's self-test: it
// only pings the gateway.

#include <memory>
#include <string>

#include "lib/core/error.h"
#include "lib/xnet/http.h"

namespace tq::secgw {

inline constexpr const char* kClientName = "tq-sg-client";
inline constexpr const char* kClientVersion = "v0.1";

class Client {
 public:
  Client(std::string baseURL, std::string token, std::shared_ptr<xnet::HttpClient> http = nullptr);
  // GET <base>/v1/queries/ping; passes only on {"TQSG": "OK"}.
  core::Status Ping();

 private:
  std::string base_;
  std::string token_;
  std::shared_ptr<xnet::HttpClient> http_;
};

}  // namespace tq::secgw

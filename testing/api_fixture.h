#pragma once
// The development API server in-process, reached by the program's own API
// client over a real HTTP exchange, with its admin endpoints at hand: what
// the tests of the API's users stand on.

#include <httplib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/apiclient/client.h"
#include "testing/devapi_process.h"
#include "testing/httplib_client.h"
#include "tools/tq-devapi/server.h"

namespace tq::testing {

class InProcessAPI {
 public:
  InProcessAPI() : server_(options()) {
    auto port = server_.Start("127.0.0.1", 0);
    started_ = port.has_value();
    client_ =
        std::make_unique<apiclient::Client>(server_.BaseURL() + "/api", kDevToken, std::make_shared<HttplibClient>());
    admin_ = std::make_unique<httplib::Client>(server_.BaseURL());
  }

  bool Started() const { return started_; }
  apiclient::Client& Client() { return *client_; }
  std::string BaseURL() const { return server_.BaseURL(); }
  // What the server received (GET /admin/state).
  nlohmann::json State() { return nlohmann::json::parse(admin_->Get("/admin/state")->body); }
  // The admin endpoints' answer statuses.
  int Fault(const nlohmann::json& fault) {
    return status(admin_->Put("/admin/faults", fault.dump(), "application/json"));
  }
  int ClearFaults() { return status(admin_->Delete("/admin/faults")); }
  int Put(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return status(admin_->Put(path, body, type));
  }

 private:
  static devapi::ServerOptions options() {
    devapi::ServerOptions o;
    o.token = kDevToken;
    return o;
  }
  static int status(const httplib::Result& r) { return r ? r->status : -1; }

  devapi::Server server_;
  bool started_ = false;
  std::unique_ptr<apiclient::Client> client_;
  std::unique_ptr<httplib::Client> admin_;
};

}  // namespace tq::testing

#include "tools/tq-devapi/server.h"

#include <chrono>
#include <regex>

#include <httplib.h>

#include "lib/core/text.h"

namespace tq::devapi {

using nlohmann::json;

namespace {

std::uint32_t now() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void sendJSON(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Parses a request body as one JSON value (httplib already undid gzip).
std::optional<json> bodyJSON(const httplib::Request& req, httplib::Response& res) {
  try {
    return json::parse(req.body.empty() ? "null" : req.body);
  } catch (const json::exception& e) {
    sendJSON(res, {{"error", std::string("bad JSON: ") + e.what()}}, 400);
    return std::nullopt;
  }
}

std::uint64_t id(const httplib::Request& req, int index) { return std::stoull(req.matches[index].str()); }

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)), state_(options_.stateFile) {
  if (!options_.tlsCert.empty() && !options_.tlsKey.empty())
    http_ = std::make_unique<httplib::SSLServer>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
  else
    http_ = std::make_unique<httplib::Server>();
  routes();
}

Server::~Server() { Stop(); }

std::string Server::BaseURL() const {
  bool tls = !options_.tlsCert.empty() && !options_.tlsKey.empty();
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

core::Result<int> Server::Start(const std::string& host, int port) {
  host_ = host;
  port_ = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (port_ < 0) return core::Fail("unable to listen on " + host + ":" + std::to_string(port));
  serving_ = std::thread([this] { http_->listen_after_bind(); });
  for (int i = 0; i < 1000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void Server::Stop() {
  if (http_) http_->stop();
  if (serving_.joinable()) serving_.join();
}

bool Server::applyFault(const std::string& method, const std::string& path, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  Fault fault;
  {
    std::lock_guard lock(faultsMu_);
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
      return (f.method.empty() || f.method == method) && std::regex_search(path, std::regex(f.pathRegex));
    });
    if (it == faults_.end()) return false;
    fault = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
  }
  if (fault.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
  if (fault.status == 0) return false;
  res.status = fault.status;
  if (!fault.reason.empty()) res.set_header("X-TQ-Status-Reason", fault.reason);
  if (!fault.location.empty()) res.set_header("Location", fault.location);
  res.set_content(fault.body, "application/json");
  return true;
}

void Server::routes() {
  auto& s = *http_;
  // Faults, the deactivated account and the token check come before routing.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    if (applyFault(req.method, req.path, &res)) return httplib::Server::HandlerResponse::Handled;
    if (deactivated_) {
      res.status = 401;
      res.set_header("X-TQ-Status-Reason", "deactivated");
      return httplib::Server::HandlerResponse::Handled;
    }
    bool pingWithoutAuth = req.path == "/api/v2/ping" && !req.has_param("auth");
    if (!pingWithoutAuth && req.get_header_value("Authorization") != "Bearer " + options_.token) {
      sendJSON(res, {{"error", "invalid token"}}, 401);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const std::string api = "/api/v2";
  const std::string agentPath = api + R"(/hosts/(\d+)/agents/([^/]+))";

  // HEAD requests are served by the GET handlers.
  s.Get(api + "/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  s.Get(api + "/installtokens", [this](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, apiclient::HostID{0, options_.token, 1});
  });

  s.Get(api + "/hosts", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> filters;
    for (const auto& [k, v] : req.params) filters[k] = v;
    sendJSON(res, {{"data", state_.FindHosts(filters)}});
  });
  s.Post(api + "/hosts", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    sendJSON(res, state_.CreateHost(body->get<Host>(), now()), 201);
  });
  s.Put(api + "/hosts", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    if (req.get_param_value("multi") != "true") return sendJSON(res, {{"error", "multi=true expected"}}, 400);
    sendJSON(res, state_.Register(body->get<apiclient::HostAgentsRequest>(), now()));
  });
  s.Delete(api + R"(/hosts/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    res.status = state_.DeleteHost(id(req, 1)) ? 204 : 404;
  });
  s.Put(api + R"(/hosts/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    res.status = state_.ModifyHost(id(req, 1), body->get<apiclient::HostProperties>()) ? 204 : 404;
  });
  s.Get(api + R"(/hosts/(\d+)/config)", [this](const httplib::Request& req, httplib::Response& res) {
    sendJSON(res, state_.HostConfig(id(req, 1)));
  });
  s.Get(api + R"(/hosts/(\d+)/agents)", [this](const httplib::Request& req, httplib::Response& res) {
    apiclient::AgentList list{state_.Agents(id(req, 1)), state_.Expires()};
    sendJSON(res, list);
  });
  s.Put(api + R"(/hosts/(\d+)/agents)", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    state_.PutAgents(id(req, 1), body->get<std::vector<Agent>>());
    sendJSON(res, json::object());
  });
  s.Post(agentPath + "/checkin", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    state_.Record("checkin", {{"host", id(req, 1)}, {"agent", req.matches[2].str()}, {"status", *body}, {"at", now()}});
    res.status = 200;
  });
  s.Get(agentPath + "/commands", [this](const httplib::Request& req, httplib::Response& res) {
    sendJSON(res, {{"data", state_.Commands(id(req, 1), req.matches[2].str())}});
  });
  s.Put(agentPath + R"(/commands/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    auto command = body->get<apiclient::Command>();
    command.Id = id(req, 3);
    state_.CompleteCommand(id(req, 1), req.matches[2].str(), command);
    res.status = 204;
  });
  s.Get(agentPath + "/config", [this](const httplib::Request& req, httplib::Response& res) {
    sendJSON(res, state_.AgentConfig(id(req, 1), req.matches[2].str()));
  });
  s.Get(agentPath + "/config/current", [this](const httplib::Request& req, httplib::Response& res) {
    sendJSON(res, state_.CurrentConfig(id(req, 1), req.matches[2].str()));
  });
  s.Put(agentPath + "/config/current", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    state_.Record("config", {{"host", id(req, 1)}, {"agent", req.matches[2].str()}, {"config", *body}});
    sendJSON(res, json::object());
  });
  s.Post(agentPath + "/log", [this](const httplib::Request& req, httplib::Response& res) {
    state_.Record("log", {{"host", id(req, 1)}, {"agent", req.matches[2].str()}, {"id", req.get_param_value("id")},
                          {"text", req.body}});
    res.status = 204;
  });
  s.Post(agentPath + "/profiles/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    state_.Record("profile",
                  {{"host", id(req, 1)}, {"agent", req.matches[2].str()}, {"kind", req.matches[3].str()}, {"data", *body}});
    res.status = 204;
  });
  s.Post(api + "/events", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    state_.Record("event", *body);
    res.status = 204;
  });

  // A security gateway's ping, for the installer's self-test (base URL <server>/sg).
  s.Get("/sg/v1/queries/ping", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(gatewayMu_);
    res.set_content(gatewayAnswer_, "application/json");
  });
  s.Put("/admin/gateway", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(gatewayMu_);
    gatewayAnswer_ = req.body;
    res.status = 204;
  });

  // Admin endpoints: what a person or a test uses to drive the service side.
  s.Get("/admin/state", [this](const httplib::Request&, httplib::Response& res) { sendJSON(res, state_.Dump()); });
  s.Put(R"(/admin/hosts/(\d+)/agents)", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    state_.SetAgents(id(req, 1), body->get<std::vector<Agent>>());
    res.status = 204;
  });
  s.Put(R"(/admin/hosts/(\d+)/config)", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    state_.SetHostConfig(id(req, 1), body->get<apiclient::StringMap>());
    res.status = 204;
  });
  s.Put(R"(/admin/hosts/(\d+)/agents/([^/]+)/config)", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    state_.SetAgentConfig(id(req, 1), req.matches[2].str(), body->get<apiclient::StringMap>());
    res.status = 204;
  });
  s.Post(R"(/admin/hosts/(\d+)/agents/([^/]+)/commands)", [this](const httplib::Request& req, httplib::Response& res) {
    sendJSON(res, state_.QueueCommand(id(req, 1), req.matches[2].str(), req.body), 201);
  });
  s.Put("/admin/expires", [this](const httplib::Request& req, httplib::Response& res) {
    state_.SetExpires(std::stoll(req.body.empty() ? "0" : req.body));
    res.status = 204;
  });
  s.Put("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    Fault f;
    f.method = body->value("method", "");
    f.pathRegex = body->value("path", ".*");
    f.status = body->value("status", 0);
    f.reason = body->value("reason", "");
    f.body = body->value("body", "");
    f.location = body->value("location", "");
    f.delayMs = body->value("delayMs", 0);
    f.count = body->value("count", -1);
    std::lock_guard lock(faultsMu_);
    faults_.push_back(f);
    res.status = 204;
  });
  s.Delete("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(faultsMu_);
    faults_.clear();
    res.status = 204;
  });
  s.Put("/admin/deactivated", [this](const httplib::Request& req, httplib::Response& res) {
    deactivated_ = req.body == "true";
    res.status = 204;
  });

  if (!options_.downloadDir.empty()) s.set_mount_point("/cdn", options_.downloadDir);
}

}  // namespace tq::devapi

/*
 * Serves the agent API, the admin endpoints, a gateway ping and optionally a download directory
 * from one httplib server. A request under /api/ first passes the pre-routing handler, where a
 * fault, a deactivated account or a wrong token can end it; its route then decodes the body and
 * hands it to state_, and the post-routing handler records the answer. Handlers run on several
 * worker threads, so the faults, the gateway's answer and the recorded requests each have a mutex.
 * Start binds the port before launching the serving thread, and Stop wakes delayed answers before
 * joining it.
 */
#include "tools/tq-devapi/server.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <httplib.h>

#include "lib/core/clock.h"
#include "lib/core/text.h"

namespace tq::devapi {

using nlohmann::json;

namespace {

std::uint32_t now() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Callers can pass nested braces: a list of pairs that each start with a string becomes a JSON
// object, so {{"error", "x"}} is sent as {"error":"x"}.
void sendJSON(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  // Paths and bodies received may hold invalid UTF-8: it becomes U+FFFD.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// RFC 3339 in UTC with milliseconds: 2026-12-15T06:07:16.123Z.
std::string timestamp(std::chrono::system_clock::time_point t) {
  // Seconds and fraction come from this one count, so they belong to the same instant.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // The variant with a caller's buffer, because several workers may format times at once.
  gmtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // Adding 1000 and cutting the first digit pads with zeros: 7 ms gives "1007" and then "007".
  return std::string(date) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

// Parses a request body as one JSON value (httplib already undid gzip).
std::optional<json> bodyJSON(const httplib::Request& req, httplib::Response& res) {
  try {
    // An empty body reads as null instead of being refused as bad JSON.
    return json::parse(req.body.empty() ? "null" : req.body);
  } catch (const json::exception& e) {
    // The 400 answer is already complete when nullopt is returned, so callers just return.
    sendJSON(res, {{"error", std::string("bad JSON: ") + e.what()}}, 400);
    return std::nullopt;
  }
}

// The request's path as it came on the wire (still percent-encoded, so it
// holds no space), with any byte that would break a log line escaped as well.
std::string logPath(const std::string& target) {
  std::string path;
  for (char c : target.substr(0, target.find('?'))) {
    // Where char is signed, a byte such as 0xFF would be negative and print wrongly; as unsigned
    // it becomes %FF.
    auto b = static_cast<unsigned char>(c);
    // Keeps the visible ASCII characters 0x21 to 0x7E. A space becomes %20 and a line feed %0A, so
    // the log stays at one line a request with four fields.
    if (b > 0x20 && b < 0x7F) path += c;
    else path += fmt::format("%{:02X}", b);
  }
  // Keeps the field present when the target has nothing before its query.
  return path.empty() ? "/" : path;
}

// The index is that of a capture group in the route's pattern, and the group must be one that
// matches digits alone.
std::uint64_t id(const httplib::Request& req, int index) { return std::stoull(req.matches[index].str()); }

// A fault from the body of PUT /admin/faults; absent fields keep their defaults.
core::Result<Fault> parseFault(const json& body) {
  if (!body.is_object()) return core::Fail("a fault is a JSON object");
  Fault f;
  // Pairs each JSON key with the field it fills, so one loop checks the types and names the
  // offending key in the error.
  std::pair<const char*, std::string*> texts[] = {{"path", &f.pathRegex},
                                                  {"method", &f.method},
                                                  {"reason", &f.reason},
                                                  {"body", &f.body},
                                                  {"location", &f.location}};
  for (const auto& [name, field] : texts) {
    auto it = body.find(name);
    if (it == body.end()) continue;
    if (!it->is_string()) return core::Fail(std::string(name) + " must be a string");
    *field = it->get<std::string>();
  }
  // The same idea for the integers, each with the range it must lie in.
  struct {
    const char* name;
    int* field;
    std::int64_t min, max;
  } numbers[] = {{"status", &f.status, 0, 599}, {"delayMs", &f.delayMs, 0, INT_MAX}, {"count", &f.count, -1, INT_MAX}};
  for (const auto& n : numbers) {
    auto it = body.find(n.name);
    if (it == body.end()) continue;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // kind is compared in its own type. The comparison is done in 64 bits, before narrowing:
    // 4294967799 cut to 32 bits would pass as 503. The unsigned case needs no lower bound, since
    // no minimum is above 0.
    bool fits = it->is_number_unsigned()
                    ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(n.max)
                    : it->is_number_integer() && it->get<std::int64_t>() >= n.min && it->get<std::int64_t>() <= n.max;
    if (!fits)
      return core::Fail(std::string(n.name) + " must be an integer from " + std::to_string(n.min) + " to " +
                        std::to_string(n.max));
    *n.field = static_cast<int>(it->get<std::int64_t>());
  }
  // The range check lets 42 through, but it is neither a three-digit HTTP status nor the 0 for
  // passing through.
  if (f.status > 0 && f.status < 100) return core::Fail("status must be 0 (pass through) or from 100 to 599");
  // applyFault counts down positive values and removes the fault on reaching 0; a fault that began
  // at 0 would never be removed.
  if (f.count == 0) return core::Fail("count must be -1 (forever) or positive");
  try {
    // Compiled once here, so a bad pattern is refused when the fault is set and requests reuse the
    // result. The text stays in pathRegex for the listing.
    f.path = std::regex(f.pathRegex);
  } catch (const std::regex_error& e) {
    return core::Fail("path " + core::Quote(f.pathRegex) + " is not a regular expression: " + e.what());
  }
  return f;
}

}  // namespace

// Reports the first rule broken, length before content, with positions counted from one: in
// "0123-..." the dash is byte 5.
core::Status CheckToken(std::string_view token) {
  const std::string rule = "invalid token: it must be exactly 32 letters or digits";
  if (token.size() != 32) return core::Fail(rule + " (it has " + std::to_string(token.size()) + " bytes)");
  for (std::size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    // Plain ASCII ranges, so the result does not depend on the locale and no byte of a multi-byte
    // character counts as a letter.
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return core::Fail(rule + " (byte " + std::to_string(i + 1) + " is neither)");
  }
  return core::Ok();
}

// state_ is built from options_, not from the parameter, which has been moved from by then. This
// needs options_ to be declared before state_ in the class.
Server::Server(ServerOptions options) : options_(std::move(options)), state_(options_.stateFile) {
  // HTTPS takes both the certificate and the key. BaseURL makes the same test to choose the
  // scheme, so the two must change together.
  if (!options_.tlsCert.empty() && !options_.tlsKey.empty())
    http_ = std::make_unique<httplib::SSLServer>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
  else http_ = std::make_unique<httplib::Server>();
  // An answer's head and body leave in two writes: without this the body
  // waits for the client's delayed acknowledgement, some 40 ms a request.
  http_->set_tcp_nodelay(true);
  // httplib calls this when it starts listening and owns the pool it gets back. With 0 workers the
  // library's default queue stays in place.
  if (options_.workers > 0) http_->new_task_queue = [n = options_.workers] { return new httplib::ThreadPool(n); };
  routes();
}

Server::~Server() {
  // Stops before closing the file, so no handler is still writing to the log when it goes.
  Stop();
  if (requestLog_) std::fclose(requestLog_);
}

std::string Server::BaseURL() const {
  bool tls = !options_.tlsCert.empty() && !options_.tlsKey.empty();
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

core::Result<int> Server::Start(const std::string& host, int port) {
  // A log that is already open is kept, so it is not opened twice.
  if (!options_.requestLog.empty() && !requestLog_) {
    std::lock_guard lock(requestsMu_);
    // Appends, so lines from earlier runs stay; the "e" closes the file in any program this
    // process executes.
    requestLog_ = std::fopen(options_.requestLog.c_str(), "ae");
    if (!requestLog_)
      return core::Fail("unable to open the request log " + options_.requestLog + ": " + std::strerror(errno));
  }
  host_ = host;
  // The two bind calls report differently, one with a port and one with a bool; both end up as the
  // bound port or -1.
  port_ = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (port_ < 0) return core::Fail("unable to listen on " + host + ":" + std::to_string(port));
  // The port is bound by now, so a bind failure has already been returned to the caller and the
  // thread just accepts connections.
  serving_ = std::thread([this] { http_->listen_after_bind(); });
  // Waits up to about a second for the loop to run, so that a Stop soon after Start finds a
  // running server.
  for (int i = 0; i < 1000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

// The order matters: firing stopping_ ends the waits in applyFault, then httplib is told to stop,
// and then the thread can be joined.
void Server::Stop() {
  stopping_.Fire();
  if (http_) http_->stop();
  // The destructor calls Stop again after an explicit one; by then the thread is no longer
  // joinable and the join is skipped.
  if (serving_.joinable()) serving_.join();
}

// Returns true when the fault has written the answer and routing must end, false when the request
// goes on. The response pointer must be to an httplib::Response.
bool Server::applyFault(const std::string& method, const std::string& path, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  Fault fault;
  {
    std::lock_guard lock(faultsMu_);
    // The first match in the order of setting wins. An empty method fits any, and the pattern may
    // match anywhere in the path: "events$" hits /api/v2/events.
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
      return (f.method.empty() || f.method == method) && std::regex_search(path, f.path);
    });
    if (it == faults_.end()) return false;
    // Copied because the entry may be erased on the next line, and so that the delay below runs
    // without the lock; otherwise one slow fault would hold up other requests.
    fault = *it;
    // A count of 2 becomes 1 on the first match and 0 on the second, which removes the fault. With
    // -1 nothing is counted and it stays.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
  }
  // A delayed answer ends early when the server stops, so a stop never
  // waits out a long delay.
  if (fault.delayMs > 0) stopping_.WaitFor(core::SystemClock(), std::chrono::milliseconds(fault.delayMs));
  // A fault with status 0 just adds its delay, then lets the request reach its normal answer. It
  // has used up one of its count all the same.
  if (fault.status == 0) return false;
  res.status = fault.status;
  if (!fault.reason.empty()) res.set_header("X-TQ-Status-Reason", fault.reason);
  if (!fault.location.empty()) res.set_header("Location", fault.location);
  res.set_content(fault.body, "application/json");
  return true;
}

void Server::recordRequest(json entry, const std::string& logLine) {
  // One lock covers the file and the list, so both hold the requests in the same order and lines
  // of parallel requests do not mix.
  std::lock_guard lock(requestsMu_);
  // Flushed line by line: whoever reads the log reads it while the server runs.
  if (requestLog_) {
    std::fputs(logLine.c_str(), requestLog_);
    std::fflush(requestLog_);
  }
  // The oldest entries go first once the limit is passed: with four kept, the fifth request pushes
  // out the first. A limit of 0 keeps none.
  requests_.push_back(std::move(entry));
  while (requests_.size() > options_.requestsKept) requests_.pop_front();
}

// Called once by the constructor, before the server listens. The handlers hold this, so the Server
// must stay at its address. A pattern must match the whole path, so the route for /hosts does not
// catch /hosts/7.
void Server::routes() {
  auto& s = *http_;
  // Faults, the deactivated account and the token check come before routing.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The admin, gateway and download paths leave here, so they need no token and faults do not
    // touch them.
    if (req.path.rfind("/api/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    // Faults go first, so one can replace even the answer to a ping without a token or to a
    // deactivated account.
    if (applyFault(req.method, req.path, &res)) return httplib::Server::HandlerResponse::Handled;
    if (deactivated_) {
      res.status = 401;
      // This header is what sets the answer apart from the 401 for a wrong token below.
      res.set_header("X-TQ-Status-Reason", "deactivated");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The parameter's presence counts, not its value: /api/v2/ping?auth does need the token.
    bool pingWithoutAuth = req.path == "/api/v2/ping" && !req.has_param("auth");
    if (!pingWithoutAuth && req.get_header_value("Authorization") != "Bearer " + options_.token) {
      sendJSON(res, {{"error", "invalid token"}}, 401);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every answer but the admin endpoints' is recorded, with its final status,
  // just before it is sent.
  s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Compares with the slash included, so a path that merely begins with "/admin", such as
    // /administrator, is still recorded.
    if (req.path == "/admin" || req.path.rfind("/admin/", 0) == 0) return;
    auto query = req.target.find('?');
    auto time = timestamp(std::chrono::system_clock::now());
    // The line is built before the time is moved into the entry. It uses the raw target, while the
    // entry holds the decoded path and the query apart.
    auto line = fmt::format("{} {} {} {}\n", time, req.method, logPath(req.target), res.status);
    recordRequest({{"method", req.method},
                   {"path", req.path},
                   {"query", query == std::string::npos ? "" : req.target.substr(query + 1)},
                   {"status", res.status},
                   {"time", std::move(time)}},
                  line);
  });

  const std::string api = "/api/v2";
  // Group 1 is the host's number and group 2 the agent's name, which cannot contain a slash.
  // Routes that append a group of their own read it as group 3.
  const std::string agentPath = api + R"(/hosts/(\d+)/agents/([^/]+))";

  // HEAD requests are served by the GET handlers.
  s.Get(api + "/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  s.Get(api + "/installtokens", [this](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, apiclient::HostID{0, options_.token, 1});
  });

  s.Get(api + "/hosts", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> filters;
    // A parameter given twice keeps its last value, as the map holds one value for a name.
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
    // The body is decoded first, so a request with bad JSON is refused for that even when multi is
    // missing.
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
  s.Get(api + R"(/hosts/(\d+)/config)",
        [this](const httplib::Request& req, httplib::Response& res) { sendJSON(res, state_.HostConfig(id(req, 1))); });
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
    // Stored as received, together with the server's own time of arrival. The host number is not
    // looked up first.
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
    // The number in the URL replaces any id in the body, so the command completed is the one
    // addressed.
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
    // Kept as a recorded entry with its host and agent; the GET route on the same path gives an
    // agent's reported configuration back.
    state_.Record("config", {{"host", id(req, 1)}, {"agent", req.matches[2].str()}, {"config", *body}});
    sendJSON(res, json::object());
  });
  s.Post(agentPath + "/log", [this](const httplib::Request& req, httplib::Response& res) {
    // The body is kept as plain text and not parsed, so log output need not be JSON.
    state_.Record(
        "log",
        {{"host", id(req, 1)}, {"agent", req.matches[2].str()}, {"id", req.get_param_value("id")}, {"text", req.body}});
    res.status = 204;
  });
  s.Post(agentPath + "/profiles/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    // The last path segment becomes the kind, with no check against a list of known ones.
    state_.Record(
        "profile",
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
    // A PUT to /admin/gateway may replace the text on another worker, so it is copied into the
    // response under the lock.
    std::lock_guard lock(gatewayMu_);
    res.set_content(gatewayAnswer_, "application/json");
  });
  s.Put("/admin/gateway", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(gatewayMu_);
    // Stored unparsed and sent back byte for byte, so a test can also make the gateway answer with
    // something that is not JSON.
    gatewayAnswer_ = req.body;
    res.status = 204;
  });

  // Admin endpoints: what a person or a test uses to drive the service side.
  s.Get("/admin/state", [this](const httplib::Request&, httplib::Response& res) { sendJSON(res, state_.Dump()); });
  s.Put(R"(/admin/hosts/(\d+)/agents)", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    // Answers 204 without a body, unlike the agents' own PUT on their list, which returns an empty
    // JSON object.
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
    // The request body is the command itself as plain text, for example shutdown, not a JSON
    // value.
    sendJSON(res, state_.QueueCommand(id(req, 1), req.matches[2].str(), req.body), 201);
  });
  s.Put("/admin/expires", [this](const httplib::Request& req, httplib::Response& res) {
    // An empty body counts as 0; other bodies are read as a decimal number.
    state_.SetExpires(std::stoll(req.body.empty() ? "0" : req.body));
    res.status = 204;
  });
  s.Put("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJSON(req, res);
    if (!body) return;
    // Checked completely before the list is touched, so a refused fault leaves the earlier ones as
    // they were.
    auto fault = parseFault(*body);
    if (!fault) return sendJSON(res, {{"error", "bad fault: " + fault.error().Message()}}, 400);
    std::lock_guard lock(faultsMu_);
    faults_.push_back(std::move(*fault));
    res.status = 204;
  });
  // The faults set, in the order they are tried, each with the count it has
  // left: what a test or a person set up, and what of it is used up.
  s.Get("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    {
      // Held just while copying; the answer is serialised after the lock is released, so requests
      // looking for a fault wait less.
      std::lock_guard lock(faultsMu_);
      for (const auto& f : faults_)
        list.push_back({{"path", f.pathRegex},
                        {"method", f.method},
                        {"status", f.status},
                        {"reason", f.reason},
                        {"body", f.body},
                        {"location", f.location},
                        {"delayMs", f.delayMs},
                        {"count", f.count}});
    }
    sendJSON(res, list);
  });
  s.Delete("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
    // A fault already copied by applyFault still gives its answer; clearing affects the requests
    // that look afterwards.
    std::lock_guard lock(faultsMu_);
    faults_.clear();
    res.status = 204;
  });
  s.Put("/admin/deactivated", [this](const httplib::Request& req, httplib::Response& res) {
    // Exactly "true" deactivates the account; any other body, an empty one included, activates it
    // again.
    deactivated_ = req.body == "true";
    res.status = 204;
  });
  s.Get("/admin/requests", [this](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    {
      // Copies the entries under the lock, oldest first. This request is an admin one and does not
      // add itself to the list.
      std::lock_guard lock(requestsMu_);
      for (const auto& entry : requests_) list.push_back(entry);
    }
    sendJSON(res, list);
  });

  // Without a directory nothing is mounted and /cdn paths get 404. Downloads need no token, since
  // they are outside /api/.
  if (!options_.downloadDir.empty()) s.set_mount_point("/cdn", options_.downloadDir);
}

}  // namespace tq::devapi

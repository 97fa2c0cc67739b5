#include "lib/apiclient/client.h"

#include <zlib.h>

#include <mutex>

#include <fmt/format.h>

#include "lib/core/json_scan.h"
#include "lib/core/redact.h"
#include "lib/core/text.h"

namespace tq::apiclient {

using nlohmann::json;

std::string ApiResponse::HeaderValue(const std::string& name) const {
  auto it = Header.find(name);
  return it == Header.end() ? "" : it->second;
}

bool IsUnauthorized(const std::optional<ApiResponse>& response) {
  return response && response->StatusCode == 401 && response->HeaderValue("X-TQ-Status-Reason") == "deactivated";
}

core::Result<std::string> Gzip(const std::string& data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return core::Fail("gzip: unable to initialise the compressor");
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Fail("gzip: compression failed");
  out.resize(zs.total_out);
  return out;
}

namespace {

std::string formEncode(const std::map<std::string, std::string>& query) {
  auto escape = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
      else if (c == ' ') out += '+';
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  std::vector<std::string> pairs;
  for (const auto& [k, v] : query) pairs.push_back(escape(k) + "=" + escape(v));
  return core::Join(pairs, "&");
}

// Bytes below 32 or above 126 shown as ".".
std::string cleanPrefix(const std::string& body, size_t n) {
  std::string out = body.substr(0, std::min(n, body.size()));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  return out;
}

template <class T>
Answer<T> withValue(Done done, T value) {
  if (!done.result) return {core::Fail(done.result.error()), std::move(done.response)};
  return {std::move(value), std::move(done.response)};
}

template <class T>
std::function<void(const json&)> into(T& target) {
  return [&target](const json& j) { j.get_to(target); };
}

class agentsService final : public AgentsService {
 public:
  explicit agentsService(Client& c) : c_(c) {}
  std::string base(std::uint64_t host, const std::string& agent) {
    return fmt::format("/hosts/{}/agents/{}", host, agent);
  }

  Done CheckIn(std::uint64_t host, const std::string& agent, const AgentStatus& status) override {
    return c_.MakeRequest("POST", base(host, agent) + "/checkin", {}, json(status), nullptr);
  }
  Answer<StringMap> GetConfig(std::uint64_t host, const std::string& agent) override {
    StringMap out;
    auto done = c_.MakeRequest("GET", base(host, agent) + "/config", {}, json::object(), into(out));
    return withValue(std::move(done), out);
  }
  Answer<StringMap> GetCurrentConfig(std::uint64_t host, const std::string& agent) override {
    StringMap out;
    auto done = c_.MakeRequest("GET", base(host, agent) + "/config/current", {}, json::object(), into(out));
    return withValue(std::move(done), out);
  }
  Answer<AgentList> List(std::uint64_t host, const std::string& binSet) override {
    AgentList out;
    std::map<std::string, std::string> query;
    if (!binSet.empty()) query["binSet"] = binSet;
    auto done = c_.MakeRequest("GET", fmt::format("/hosts/{}/agents", host), query, {}, into(out));
    return withValue(std::move(done), out);
  }
  Answer<std::vector<Command>> ListCommands(std::uint64_t host, const std::string& agent) override {
    CommandContainer out;
    auto done = c_.MakeRequest("GET", base(host, agent) + "/commands", {}, {}, into(out));
    return withValue(std::move(done), out.Data.value_or(std::vector<Command>{}));
  }
  Answer<StringMap> Put(std::uint64_t host, const std::vector<Agent>& agents) override {
    StringMap out;
    auto done = c_.MakeRequest("PUT", fmt::format("/hosts/{}/agents", host), {}, json(agents), into(out));
    return withValue(std::move(done), out);
  }
  Done ReportConfig(std::uint64_t host, const std::string& agent, const ConfigData& config) override {
    // Secrets never travel in clear: options named secret-… and those marked
    // sensitive are reported as "secret" when they hold a value, and the
    // password of a URI in any other value as "xxxxx".
    ConfigData masked = config;
    for (auto& [name, elem] : masked.Elems) {
      bool secretName = name.size() >= 7 && name.rfind("secret-", 0) == 0;
      if ((secretName || elem.Sensitive) && elem.Value && !elem.Value->empty()) elem.Value = "secret";
      else if (elem.Value) elem.Value = core::RedactURIPassword(*elem.Value);
    }
    StringMap dropped;
    return c_.MakeRequest("PUT", base(host, agent) + "/config/current?version=1", {}, json(masked), into(dropped));
  }
  Done SendLog(std::uint64_t host, const std::string& agent, std::uint64_t logID, const std::string& text) override {
    return c_.MakeRequest("POST", fmt::format("{}/log?id={}", base(host, agent), logID), {},
                          Stream{text, "text/plain", "", true}, nullptr);
  }
  Done SendProfile(std::uint64_t host, const std::string& agent, const std::string& kind,
                   const std::string& bytes) override {
    std::string encoded;
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
      encoded += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
    }
    if (i < bytes.size()) {
      unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      encoded += alphabet[n >> 18];
      encoded += alphabet[(n >> 12) & 63];
      encoded += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
      encoded += '=';
    }
    return c_.MakeRequest("POST", base(host, agent) + "/profiles/" + kind, {}, json(encoded), nullptr);
  }
  Done UpdateCommand(std::uint64_t host, const std::string& agent, const Command& command) override {
    return c_.MakeRequest("PUT", fmt::format("{}/commands/{}", base(host, agent), command.Id), {}, json(command),
                          nullptr);
  }

 private:
  Client& c_;
};

class eventsService final : public EventsService {
 public:
  explicit eventsService(Client& c) : c_(c) {}
  Done Create(Event& event) override {
    if (event.Group.empty()) event.Group = "system";
    return c_.MakeRequest("POST", "/events", {}, json(event), nullptr);
  }

 private:
  Client& c_;
};

class hostsService final : public HostsService {
 public:
  explicit hostsService(Client& c) : c_(c) {}
  Answer<Host> Create(const Host& host) override {
    Host out;
    auto done = c_.MakeRequest("POST", "/hosts", {}, json(host), into(out));
    return withValue(std::move(done), out);
  }
  Done Delete(std::uint64_t host) override {
    return c_.MakeRequest("DELETE", fmt::format("/hosts/{}", host), {}, {}, nullptr);
  }
  Answer<StringMap> GetConfig(std::uint64_t host) override {
    StringMap out;
    auto done = c_.MakeRequest("GET", fmt::format("/hosts/{}/config", host), {}, {}, into(out));
    return withValue(std::move(done), out);
  }
  Answer<std::vector<Host>> List(const std::vector<Filter>& filters) override {
    std::map<std::string, std::string> query;
    for (const auto& filter : filters)
      for (const auto& [key, value] : filter)
        query[key] = std::visit(
            [](const auto& v) -> std::string {
              if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return v;
              else return std::to_string(v);
            },
            value);
    HostList out;
    auto done = c_.MakeRequest("GET", "/hosts", query, json::object(), into(out));
    return withValue(std::move(done), out.Data.value_or(std::vector<Host>{}));
  }
  Done ModifyProperties(std::uint64_t host, const HostProperties& properties) override {
    return c_.MakeRequest("PUT", fmt::format("/hosts/{}", host), {}, json(properties), nullptr);
  }
  Answer<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& request) override {
    HostAgentsResponse out;
    auto done = c_.MakeRequest("PUT", "/hosts?multi=true", {}, json(request), into(out));
    return withValue(std::move(done), out);
  }

 private:
  Client& c_;
};

class pingService final : public PingService {
 public:
  explicit pingService(Client& c) : c_(c) {}
  Done AuthPing() override { return ping("/ping?auth=1"); }
  Done Ping() override { return ping("/ping"); }

 private:
  Done ping(const std::string& path) {
    Done done = c_.MakeRequest("HEAD", path, {}, {}, nullptr);
    if (!done.ok() && !(done.response && done.response->StatusCode == 404)) return done;
    if (done.response->StatusCode == 404) {
      // The usual cause: an api-uri without the API's own path.
      done.result = core::Fail(fmt::format("HTTP Status Code: {} (from {}: does api-uri name the API, ending in /api?)",
                                           done.response->Status, c_.URLFor(path)));
    } else if (done.response->StatusCode != 200) {
      done.result = core::Fail("HTTP Status Code: " + done.response->Status);
    }
    return done;
  }
  Client& c_;
};

class tokensService final : public TokensService {
 public:
  explicit tokensService(Client& c) : c_(c) {}
  Answer<HostID> GetHostID() override {
    HostID id;
    auto done = c_.MakeRequest("GET", "/installtokens", {}, {}, into(id));
    if (!done.ok()) return {core::Fail(done.result.error()), done.response};
    if (id.Hash.empty()) return {core::Fail("invalid API response: blank Hash"), done.response};
    if (id.Hash == c_.Token() && id.ID != 0)
      return {core::Fail("invalid API response: expected ID=0 for invariant token"), done.response};
    if (id.Env == 0) return {core::Fail("invalid API response: expected Env>0"), done.response};
    return {id, done.response};
  }

 private:
  Client& c_;
};

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string Client::URLFor(const std::string& path) const {
  return core::RedactURIPassword(fmt::format("{}/{}{}", baseURI_, kAPIVersion, path));
}

Client::Client(std::string baseURI, std::string token, std::shared_ptr<xnet::HttpClient> http)
    : baseURI_(std::move(baseURI)), token_(std::move(token)), http_(std::move(http)) {
  headers_ = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", fmt::format("{}/{}", kClientName, kClientVersion)},
  };
  agents_ = std::make_unique<agentsService>(*this);
  events_ = std::make_unique<eventsService>(*this);
  hosts_ = std::make_unique<hostsService>(*this);
  ping_ = std::make_unique<pingService>(*this);
  tokens_ = std::make_unique<tokensService>(*this);
}

std::unique_ptr<Client> Client::AfterStop(core::Duration limit) const {
  auto last = std::make_unique<Client>(baseURI_, token_, http_);
  last->requestLimit_ = limit;
  std::lock_guard lock(logMu());
  last->log_ = log_;
  return last;
}

void Client::SetLogger(Logger log) {
  std::lock_guard lock(logMu());
  log_ = std::make_shared<const Logger>(std::move(log));
}

Done Client::MakeRequest(const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& query, Body body,
                         const std::function<void(const json&)>& decode) {
  xnet::HttpRequest req;
  req.method = method;
  req.cancel = cancel_;
  req.timeout = requestLimit_;
  req.maxBodySize = kMaxAnswerSize;
  std::string contentType = "application/json", contentEncoding;
  if (auto* value = std::get_if<json>(&body)) body = Stream{value->dump(), "application/json", "", true};
  if (auto* stream = std::get_if<Stream>(&body)) {
    req.hasBody = true;
    contentType = stream->contentType;
    contentEncoding = stream->contentEncoding;
    if (stream->gzipIt) {
      auto packed = Gzip(stream->data, compressionLevel_);
      if (!packed) return {core::Fail(packed.error()), std::nullopt};
      req.body = std::move(*packed);
      contentEncoding = "gzip";
    } else {
      req.body = stream->data;
    }
  }
  const std::int64_t bytesSent = static_cast<std::int64_t>(req.body.size());
  req.url = fmt::format("{}/{}{}{}", baseURI_, kAPIVersion, path, query.empty() ? "" : "?" + formEncode(query));
  for (const auto& [k, v] : headers_) {
    req.headers.erase(k);
    req.headers.emplace(xnet::CanonicalHeaderKey(k), v);
  }
  req.headers.erase("Content-Type");
  req.headers.emplace("Content-Type", contentType);
  if (!contentEncoding.empty()) {
    req.headers.erase("Content-Encoding");
    req.headers.emplace("Content-Encoding", contentEncoding);
  }

  auto http = http_ ? http_ : xnet::DefaultClient();
  if (!http) return {core::Fail("HTTP nil response"), std::nullopt};
  auto answer = http->Do(req);
  if (!answer) return {core::Fail(answer.error()), std::nullopt};
  ApiResponse response{answer->status, answer->statusText, answer->headers};

  core::Status err = core::Ok();
  if (answer->status >= 300 && answer->status <= 399) {
    err = core::Fail(fmt::format("{} {}: api-client does not follow HTTP redirects", method,
                                 core::Quote(core::RedactURIPassword(req.url))));
  } else if (answer->status > 299) {
    err = core::Fail(fmt::format("HTTP Status Code: {} [sending {} bytes]", answer->statusText, bytesSent));
  }

  bool decoded = false;
  if (decode && answer->contentLength != 0 && method != "HEAD") {
    decoded = true;
    // Only the first value is read (answers may carry more after it, which
    // is not ours to read). Records are built from the parsed tree by
    // recursion, so hostile nesting is refused before anything is parsed.
    const core::JSONScan scan = core::ScanJSON(answer->body);
    if (scan.maxDepth > core::kMaxJSONDepth) {
      if (err) err = core::Fail(fmt::format("invalid API response: nested deeper than {} levels", core::kMaxJSONDepth));
    } else {
      try {
        decode(json::parse(scan.firstValue));
      } catch (const json::parse_error& e) {
        bool emptyBody = answer->body.find_first_not_of(" \t\r\n") == std::string::npos;
        bool lengthUnknownOrZero = answer->contentLength <= 0;
        if (err && !(emptyBody && lengthUnknownOrZero)) {
          std::string_view what = e.what();
          if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
          err = core::Fail(core::Printable(what));
        }
      } catch (const json::exception& e) {
        if (err) err = core::Fail(core::Printable(e.what()));
      }
    }
  }

  if (err && !decoded && !answer->body.empty()) {
    std::shared_ptr<const Logger> log;
    {
      std::lock_guard lock(logMu());
      log = log_;
    }
    if (log && *log)
      (*log)(fmt::format("{} {} unexpected payload[{}] {}", method, path, answer->body.size(),
                         core::Quote(cleanPrefix(answer->body, 50))));
  }
  if (!err) return {core::Fail(err.error()), std::move(response)};
  return {core::Ok(), std::move(response)};
}

}  // namespace tq::apiclient

#pragma once
// The HTTP/JSON client of the service's API: one per process, shared by
// every task. It holds no mutable state after creation and retries nothing;
// callers retry where they need to.

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/apiclient/records.h"
#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/core/time.h"
#include "lib/xnet/http.h"

namespace tq::apiclient {

inline constexpr const char* kAPIVersion = "v2";
inline constexpr const char* kClientName = "tq-api-client";
inline constexpr const char* kClientVersion = "2.0";
// The largest answer body taken, after decompression; a larger one fails the
// call as soon as it passes the bound.
inline constexpr std::size_t kMaxAnswerSize = std::size_t{32} << 20;

// What callers read of an HTTP answer.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  xnet::Headers Header;
  std::string HeaderValue(const std::string& name) const;
};

// An operation's outcome: its value or error, and the answer when one arrived
// (also beside an error).
template <class T>
struct Answer {
  core::Result<T> result;
  std::optional<ApiResponse> response;
  bool ok() const { return result.has_value(); }
};
using Done = Answer<void>;

// Receives the client's warnings (unexpected payloads).
using Logger = std::function<void(const std::string& warning)>;

// A request body that is not JSON (the log upload).
struct Stream {
  std::string data;
  std::string contentType;
  std::string contentEncoding;  // empty when plain
  bool gzipIt = true;
};

class Client;

class AgentsService {
 public:
  virtual ~AgentsService() = default;
  virtual Done CheckIn(std::uint64_t host, const std::string& agent, const AgentStatus& status) = 0;
  virtual Answer<StringMap> GetConfig(std::uint64_t host, const std::string& agent) = 0;
  virtual Answer<StringMap> GetCurrentConfig(std::uint64_t host, const std::string& agent) = 0;
  // The agents and the poll hold interval ("expires", seconds).
  virtual Answer<AgentList> List(std::uint64_t host, const std::string& binSet) = 0;
  virtual Answer<std::vector<Command>> ListCommands(std::uint64_t host, const std::string& agent) = 0;
  virtual Answer<StringMap> Put(std::uint64_t host, const std::vector<Agent>& agents) = 0;
  virtual Done ReportConfig(std::uint64_t host, const std::string& agent, const ConfigData& config) = 0;
  virtual Done SendLog(std::uint64_t host, const std::string& agent, std::uint64_t logID, const std::string& text) = 0;
  virtual Done SendProfile(std::uint64_t host, const std::string& agent, const std::string& kind,
                           const std::string& bytes) = 0;
  virtual Done UpdateCommand(std::uint64_t host, const std::string& agent, const Command& command) = 0;
};

class EventsService {
 public:
  virtual ~EventsService() = default;
  // An empty Group is set to "system" in the caller's record first.
  virtual Done Create(Event& event) = 0;
};

// A filter value of Hosts.List: numbers in decimal, texts as they are.
using FilterValue = std::variant<std::string, std::int64_t, std::uint64_t>;
using Filter = std::map<std::string, FilterValue>;

class HostsService {
 public:
  virtual ~HostsService() = default;
  virtual Answer<Host> Create(const Host& host) = 0;
  virtual Done Delete(std::uint64_t host) = 0;
  virtual Answer<StringMap> GetConfig(std::uint64_t host) = 0;
  virtual Answer<std::vector<Host>> List(const std::vector<Filter>& filters) = 0;
  virtual Done ModifyProperties(std::uint64_t host, const HostProperties& properties) = 0;
  virtual Answer<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& request) = 0;
};

class PingService {
 public:
  virtual ~PingService() = default;
  virtual Done AuthPing() = 0;
  virtual Done Ping() = 0;
};

class TokensService {
 public:
  virtual ~TokensService() = default;
  virtual Answer<HostID> GetHostID() = 0;
};

// The body of one request: none, a JSON value, or a stream.
using Body = std::variant<std::monostate, nlohmann::json, Stream>;

class Client {
 public:
  // baseURI ends in the API's path (".../api"); every request goes to
  // <baseURI>/v2<path>.
  Client(std::string baseURI, std::string token, std::shared_ptr<xnet::HttpClient> http = nullptr);

  // Every request of this client ends with "request canceled" once `stop`
  // fires, also one already in flight: a stopping program waits for no
  // answer. Call before the client is shared.
  void CancelOn(core::Notification stop) { cancel_ = std::move(stop); }
  // A client for what is still said after the stop (the shutdown event):
  // same address, token, transport and logger, not cancelled by the stop,
  // each request bounded by `limit`.
  std::unique_ptr<Client> AfterStop(core::Duration limit) const;

  AgentsService& Agents() { return *agents_; }
  EventsService& Events() { return *events_; }
  HostsService& Hosts() { return *hosts_; }
  PingService& Ping() { return *ping_; }
  TokensService& Tokens() { return *tokens_; }

  // Set once logging exists; before that unexpected payloads are dropped.
  void SetLogger(Logger log);
  const std::string& Token() const { return token_; }
  // The address a request for `path` goes to, its password masked (for
  // messages).
  std::string URLFor(const std::string& path) const;
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  // The one request routine. `decode` (may be empty) receives the answer's
  // first JSON value.
  Done MakeRequest(const std::string& method, const std::string& path, const std::map<std::string, std::string>& query,
                   Body body, const std::function<void(const nlohmann::json&)>& decode);

 private:
  std::string baseURI_;
  std::string token_;
  std::map<std::string, std::string> headers_;
  std::shared_ptr<xnet::HttpClient> http_;
  int compressionLevel_ = -1;
  std::optional<core::Notification> cancel_;
  core::Duration requestLimit_{};  // zero: the transport's default
  std::shared_ptr<const Logger> log_;
  std::unique_ptr<AgentsService> agents_;
  std::unique_ptr<EventsService> events_;
  std::unique_ptr<HostsService> hosts_;
  std::unique_ptr<PingService> ping_;
  std::unique_ptr<TokensService> tokens_;
};

// True when the answer is a 401 whose X-TQ-Status-Reason is "deactivated".
bool IsUnauthorized(const std::optional<ApiResponse>& response);

// Gzip with the given level (-1: the compressor's default).
core::Result<std::string> Gzip(const std::string& data, int level);

}  // namespace tq::apiclient

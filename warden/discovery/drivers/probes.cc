#include "warden/discovery/drivers/probes.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/inventory/bindings.h"
#include "lib/log/log.h"
#include "lib/xnet/addr.h"
#include "lib/xnet/dial.h"
#include "lib/xnet/http.h"
#include "lib/xnet/transport.h"
#include "warden/discovery/finder.h"

namespace tq::warden::discovery::drivers {

const core::Error ErrAuthRequired = core::Error::Fixed("Authentication required");

bool ESCommandLine(const std::vector<std::string>& args) {
  return core::Join(args, " ").find("org.elasticsearch.bootstrap.Elasticsearch") != std::string::npos;
}

BindingsVerdict ESBindings(const std::string&, const std::string& bindings) {
  auto parsed = inventory::ParseBindings(bindings, true);
  std::vector<std::string> rest;
  if (parsed) {
    for (const auto& entry : parsed->Bind) {
      const int port = xnet::SplitHostAndPort(entry).second;
      if (port == 9200) rest.push_back(entry);
    }
  }
  if (rest.size() > 1) return {"", core::Error("multiple REST ports")};
  if (rest.size() == 1) return {inventory::Bindings{rest, parsed->Namespace}.String(), std::nullopt};
  if (parsed && !parsed->Namespace.empty()) {
    log::Debug("validatorBindings: can't probe non-std port in a namespace");
    return {"", core::Error("non-std port in a namespace")};
  }
  return {"", core::Error("REST validation failed")};
}

namespace {

// A server in another network namespace (a container) listens on addresses
// that mean something else here: a probe would talk to whatever listens on
// them in ours.
std::optional<core::Error> inAnotherNamespace(const std::string& bindings) {
  if (bindings.find("@(") == std::string::npos) return std::nullopt;
  auto parsed = inventory::ParseBindings(bindings, false);
  if (!parsed || parsed->Namespace.empty()) return std::nullopt;
  log::Debugf("validatorBindings: can't probe {} in a namespace", bindings);
  return core::Error("can't probe in a namespace");
}

using steadyTime = std::chrono::steady_clock::time_point;

// The next blocking `op` ("read", "write") on `conn` ends by `deadline`;
// past it, the error is the one a timed-out `op` gives.
core::Status limitTo(xnet::Conn& conn, steadyTime deadline, std::string_view op) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // A zero limit would be none at all.
  if (left.count() <= 0) return core::Fail(fmt::format("{}: i/o timeout", op));
  return conn.SetIOTimeout(left);
}

// How long a probe waits on a server before it looks again whether its
// round is over.
constexpr std::chrono::milliseconds kRoundCheck(50);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT). Past `deadline`
// the error is `timeout`; once the round is over, ErrRoundOver.
core::Status await(int fd, short events, steadyTime deadline, std::string_view timeout, const Round& round) {
  // Each turn waits at most kRoundCheck and the deadline ends the turns.
  while (true) {
    if (round.Over()) return core::Fail(ErrRoundOver);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Fail(std::string(timeout));
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kRoundCheck).count()));
    if (rc > 0) return core::Ok();
    if (rc < 0 && errno != EINTR) return core::Fail(core::Error::FromErrno("poll", errno));
  }
}

// PING and ECHO are answered in a few bytes; a server that sends more is
// not a Redis, and is not allowed to fill the memory before the limit.
constexpr std::size_t kMaxRedisReply = 64 * 1024;
constexpr int kMaxRedisElements = 64;

// What the probe keeps of a reply: whether it is an error, and its text.
// The reader builds no reply objects (each part only leaves its mark here),
// so a reply that announces billions of elements allocates nothing.
struct replySeen {
  bool error = false;
  bool tooLarge = false;
  std::string text;
};

void* seenString(const redisReadTask* task, char* str, size_t len) {
  auto* seen = static_cast<replySeen*>(task->privdata);
  if (seen && task->parent == nullptr && task->type == REDIS_REPLY_ERROR) {
    seen->error = true;
    seen->text.assign(str, len);
  }
  return seen;
}

void* seenArray(const redisReadTask* task, int elements) {
  auto* seen = static_cast<replySeen*>(task->privdata);
  if (seen && elements > kMaxRedisElements) {
    seen->tooLarge = true;
    return nullptr;
  }
  return seen;
}

void* seenInteger(const redisReadTask* task, long long) { return task->privdata; }
void* seenNil(const redisReadTask* task) { return task->privdata; }
void seenFree(void*) {}

struct readerFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// What one command brought: the error the reply or the exchange gives (none:
// a reply that is no error), and whether the server sent anything at all.
struct exchange {
  std::optional<std::string> error;
  bool spoke = false;
};

// Sends one command and reads its reply, both within `limit` and while the
// round lasts.
exchange command(xnet::Conn& conn, core::Duration limit, std::vector<std::string> args, const Round& round) {
  const steadyTime deadline = std::chrono::steady_clock::now() + limit;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* formatted = nullptr;
  int size = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (size < 0) return {"Out of memory"};
  const std::string request(formatted, static_cast<size_t>(size));
  redisFreeCommand(formatted);
  if (auto ok = limitTo(conn, deadline, "write"); !ok) return {ok.error().Message()};
  if (auto ok = conn.WriteAll(request.data(), request.size()); !ok) return {ok.error().Message()};

  replySeen seen;
  redisReplyObjectFunctions marks{seenString, seenArray, seenInteger, seenNil, seenFree};
  std::unique_ptr<redisReader, readerFree> reader(redisReaderCreateWithFunctions(&marks));
  if (!reader) return {"Out of memory"};
  reader->privdata = &seen;
  char chunk[4096];
  // Every turn takes at least one byte, so the size bound ends the loop
  // when the deadline does not.
  for (size_t received = 0; received <= kMaxRedisReply;) {
    const bool spoke = received > 0;
    void* reply = nullptr;
    if (redisReaderGetReply(reader.get(), &reply) != REDIS_OK) {
      return {seen.tooLarge ? std::string("reply too large") : std::string(reader->errstr), spoke};
    }
    if (reply) return {seen.error ? std::optional<std::string>(seen.text) : std::nullopt, true};
    // Waiting in poll, not in the read: the read's own limit would not end
    // with the round.
    if (auto ready = await(conn.Fd(), POLLIN, deadline, "read: i/o timeout", round); !ready)
      return {ready.error().Message(), spoke};
    if (auto ok = limitTo(conn, deadline, "read"); !ok) return {ok.error().Message(), spoke};
    auto got = conn.Read(chunk, sizeof chunk);
    if (!got) return {got.error().Message(), spoke};
    if (*got == 0) return {"EOF", spoke};
    received += *got;
    if (redisReaderFeed(reader.get(), chunk, *got) != REDIS_OK) return {std::string(reader->errstr), true};
  }
  return {"reply too large", true};
}

struct contextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};

// A TCP connection to `host`:`port` within `limit`, made by hiredis and
// failing with its texts ("Connection refused", "Connection timed out"), but
// waited for here: a server whose backlog is full lets a connection hang,
// and that wait must end with the round too.
core::Result<xnet::Conn> dial(const std::string& host, int port, core::Duration limit, const Round& round) {
  const steadyTime deadline = std::chrono::steady_clock::now() + limit;
  std::unique_ptr<redisContext, contextFree> c(redisConnectNonBlock(host.c_str(), port));
  if (!c) return core::Fail("EOF");
  if (c->err != 0) return core::Fail(c->errstr);
  if (auto ready = await(c->fd, POLLOUT, deadline, std::strerror(ETIMEDOUT), round); !ready) {
    return core::Fail(ready.error());
  }
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure != 0) return core::Fail(std::strerror(failure));
  ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) & ~O_NONBLOCK);
  // The connection is read by the probe itself, with one deadline per
  // command: the context's timeouts bound each read alone, and a server
  // trickling bytes would escape them.
  xnet::Conn conn(c->fd);
  c->fd = -1;
  return conn;
}

// The connection to the server at one binding if it answered PING, and
// whether it said anything at all.
struct pinged {
  core::Result<xnet::Conn> conn;
  bool spoke = false;
};

pinged ping(const std::string& binding, core::Duration limit, const Round& round) {
  auto address = GetConnectableHostAndPort(binding);
  if (!address) return {core::Fail(address.error())};
  auto [host, port] = xnet::SplitHostAndPort(*address);
  auto conn = dial(host, port, limit, round);
  if (!conn) return {core::Fail(conn.error())};
  exchange pong = command(*conn, limit, {"PING"}, round);
  if (!pong.error) return {std::move(conn), true};
  const std::string& err = *pong.error;
  if (err.find("Authentication") != std::string::npos || err.find("operation not permitted") != std::string::npos) {
    return {core::Fail(ErrAuthRequired), true};
  }
  return {core::Fail(err), pong.spoke};
}

}  // namespace

BindingsVerdict RedisBindings(const std::string& baseName, const std::string& bindings, const Round& round) {
  return RedisBindingsWithin(kRedisProbeLimit, baseName, bindings, round);
}

BindingsVerdict RedisBindingsWithin(core::Duration limit, const std::string&, const std::string& bindings,
                                    const Round& round) {
  if (auto refused = inAnotherNamespace(bindings)) return {"", *refused};
  core::Error last("unexpected EOF");
  int probes = 0;
  for (const auto& part : core::Split(bindings, ',')) {
    if (probes == kMaxRedisProbes) {
      log::Debugf("redis validator: no answer on {} bindings of {}; the others are not tried", probes, bindings);
      break;
    }
    if (!round.Proceed()) return {"", ErrRoundOver};
    ++probes;
    pinged p = ping(part, limit, round);
    if (!p.conn) {
      if (p.conn.error().Is(ErrAuthRequired)) return {bindings, std::nullopt};  // a protected Redis is a Redis
      if (round.Over()) return {"", ErrRoundOver};
      last = core::Error(fmt::format("can't connect to {{{}}}: {}", part, p.conn.error().Message()));
      if (p.spoke) break;
      continue;
    }
    exchange echo = command(*p.conn, limit, {"ECHO", "blah"}, round);
    if (!echo.error) return {bindings, std::nullopt};
    if (echo.error->find("unknown command") != std::string::npos) return {"", core::Error("sentinel mode")};
    if (round.Over()) return {"", ErrRoundOver};
    // It answered PING: it has spoken.
    break;
  }
  return {"", last};
}

namespace {

// Each Vitess attempt (a MySQL greeting, a health page) waits this long.
constexpr core::Duration kVitessProbeLimit = std::chrono::milliseconds(500);

// A loopback address of IPv6 that this machine cannot use may be served on
// IPv4's.
bool retryOnIPv4(const std::string& address, const std::string& error) {
  return address.starts_with("[::1]:") && (error.find(std::strerror(EHOSTUNREACH)) != std::string::npos ||
                                           error.find(std::strerror(EADDRNOTAVAIL)) != std::string::npos);
}

std::string onIPv4(std::string address) { return address.replace(0, 6, "127.0.0.1:"); }

core::Result<std::string> httpGet(xnet::HttpClient& client, const std::string& url) {
  xnet::HttpRequest req;
  req.url = url;
  req.timeout = kVitessProbeLimit;
  req.maxBodySize = 64 * 1024;
  auto answer = client.Do(req);
  if (!answer) return core::Fail(answer.error());
  if (answer->status >= 300 && answer->status < 400) return core::Fail("HTTP redirects attempted");
  if (answer->status != 200) return core::Fail(fmt::format("HTTP {}", answer->status));
  if (answer->body.empty()) return core::Fail("empty body");
  return answer->body;
}

}  // namespace

namespace {

// The 3-byte packet length and the sequence byte, taken as one number as the
// greeting check has always done: a greeting with a sequence number other
// than 0 announces no length it could have.
std::uint32_t greetingHeader(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

bool IsMySQLGreeting(std::string_view packet) {
  if (packet.size() < 21) return false;
  return packet.size() - 4 == greetingHeader(packet.data()) && packet[4] == 10;
}

bool ReadMySQLGreeting(const GreetingRead& read) {
  char buf[1024];
  auto got = read(buf, sizeof buf);
  if (!got) return false;
  size_t total = std::min(*got, sizeof buf);
  // The greeting's header may arrive alone.
  if (total == 4 && greetingHeader(buf) >= 21 && greetingHeader(buf) <= 1024) {
    auto more = read(buf + 4, sizeof buf - 4);
    if (!more) return false;
    total += std::min(*more, sizeof buf - 4);
  }
  return IsMySQLGreeting(std::string_view(buf, total));
}

bool IsMySQL(const std::string& binding) {
  auto address = GetConnectableHostAndPort(binding);
  if (!address) return false;
  auto conn = xnet::Dial("tcp", *address, kVitessProbeLimit);
  if (!conn && retryOnIPv4(*address, conn.error().Message()))
    conn = xnet::Dial("tcp", onIPv4(*address), kVitessProbeLimit);
  if (!conn) return false;
  // One deadline for both reads: a server that sends the header and stops
  // costs no more than one that sends nothing.
  const steadyTime deadline = std::chrono::steady_clock::now() + kVitessProbeLimit;
  return ReadMySQLGreeting([&](char* into, std::size_t size) -> core::Result<std::size_t> {
    if (auto ok = limitTo(*conn, deadline, "read"); !ok) return core::Fail(ok.error());
    return conn->Read(into, size);
  });
}

std::string IsVitessHTTP(const std::string& binding) {
  auto address = GetConnectableHostAndPort(binding);
  if (!address) return "";
  // Directly, never through a proxy: the server is on this machine.
  xnet::Transport client;
  std::string at = *address;
  auto body = httpGet(client, "http://" + at + "/debug/health");
  if (!body && retryOnIPv4(at, body.error().Message())) {
    const std::string first = body.error().Message();
    const std::string retry = onIPv4(at);
    body = httpGet(client, "http://" + retry + "/debug/health");
    if (!body) {
      std::string message = body.error().Message();
      if (message.find("malformed") != std::string::npos) {
        message = "malformed";
      } else if (message.size() > 100) {
        message = message.substr(0, 97) + "...";
      }
      log::Debugf("isVitessHTTP could not connect to {} ({}), and {} also failed: {}", core::Quote(at), first,
                  core::Quote(retry), message);
      return "";
    }
    log::Debugf("isVitessHTTP could not connect to {} ({}), but {} succeeded; resp={}", core::Quote(at), first,
                core::Quote(retry), core::Quote(*body));
    at = retry;
  }
  if (!body) {
    log::Debugf("isVitessHTTP could not connect to {}: {}", core::Quote(at), body.error().Message());
    return "";
  }
  if (*body != "ok" && *body != "not ok") {
    log::Debugf("isVitessHTTP received an unexpected response on {}: {}", core::Quote(at), core::Quote(*body));
    return "";
  }
  return "http://" + at;
}

BindingsVerdict VitessBindings(const std::string& baseName, const std::string& bindings, const Round& round) {
  if (auto refused = inAnotherNamespace(bindings)) return {"", *refused};
  const bool tablet = baseName == "vttablet";
  std::string mysql, http;
  for (const auto& part : core::Split(bindings, ',')) {
    if (!round.Proceed()) return {"", ErrRoundOver};
    if (!tablet && IsMySQL(part)) {
      if (!mysql.empty()) return {"", core::Error("multiple MySQL bindings")};
      mysql = part;
      continue;
    }
    std::string h = IsVitessHTTP(part);
    if (h.empty()) continue;
    if (!http.empty()) return {"", core::Error("multiple HTTP bindings")};
    http = h;
  }
  if ((!tablet && mysql.empty()) || http.empty()) {
    log::Debugf("Vitess validator failed validatingVttablet={} mysqlBinding={} httpBinding={}", tablet,
                core::Quote(mysql), core::Quote(http));
    return {"", core::Error("unexpected EOF")};
  }
  return {mysql + "," + http, std::nullopt};
}

}  // namespace tq::warden::discovery::drivers

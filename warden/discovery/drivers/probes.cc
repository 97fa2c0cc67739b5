#include "warden/discovery/drivers/probes.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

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

// Redis round trips wait at most this long, connecting included.
constexpr timeval kRedisTimeout{10, 0};

struct contextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using redisConn = std::unique_ptr<redisContext, contextFree>;
struct replyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using redisAnswer = std::unique_ptr<redisReply, replyFree>;

// One command's outcome: an error text, or none.
std::optional<std::string> command(redisContext* c, const char* cmd, const char* arg = nullptr) {
  redisAnswer reply(static_cast<redisReply*>(arg ? redisCommand(c, "%s %s", cmd, arg) : redisCommand(c, cmd)));
  if (!reply) return std::string(c->errstr[0] != '\0' ? c->errstr : "EOF");
  if (reply->type == REDIS_REPLY_ERROR) return std::string(reply->str, reply->len);
  return std::nullopt;
}

// A connection to the server at one binding that answered PING.
core::Result<redisConn> connect(const std::string& binding) {
  auto address = GetConnectableHostAndPort(binding);
  if (!address) return core::Fail(address.error());
  auto [host, port] = xnet::SplitHostAndPort(*address);
  redisConn c(redisConnectWithTimeout(host.c_str(), port, kRedisTimeout));
  if (!c) return core::Fail("EOF");
  if (c->err != 0) return core::Fail(c->errstr);
  (void)redisSetTimeout(c.get(), kRedisTimeout);
  if (auto err = command(c.get(), "PING")) {
    if (err->find("Authentication") != std::string::npos || err->find("operation not permitted") != std::string::npos) {
      return core::Fail(ErrAuthRequired);
    }
    return core::Fail(*err);
  }
  return c;
}

}  // namespace

BindingsVerdict RedisBindings(const std::string&, const std::string& bindings) {
  core::Error last("unexpected EOF");
  for (const auto& part : core::Split(bindings, ',')) {
    auto c = connect(part);
    if (!c) {
      if (c.error().Is(ErrAuthRequired)) return {bindings, std::nullopt};  // a protected Redis is a Redis
      last = core::Error(fmt::format("can't connect to {{{}}}: {}", part, c.error().Message()));
      continue;
    }
    auto err = command(c->get(), "ECHO", "blah");
    if (!err) return {bindings, std::nullopt};
    if (err->find("unknown command") != std::string::npos) return {"", core::Error("sentinel mode")};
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

bool IsMySQL(const std::string& binding) {
  auto address = GetConnectableHostAndPort(binding);
  if (!address) return false;
  auto conn = xnet::Dial("tcp", *address, kVitessProbeLimit);
  if (!conn && retryOnIPv4(*address, conn.error().Message()))
    conn = xnet::Dial("tcp", onIPv4(*address), kVitessProbeLimit);
  if (!conn) return false;
  if (!conn->SetIOTimeout(kVitessProbeLimit)) return false;
  unsigned char buf[1024];
  auto got = conn->Read(buf, sizeof buf);
  if (!got) return false;
  size_t total = *got;
  auto announced = [&] {
    return static_cast<std::uint32_t>(buf[0]) | static_cast<std::uint32_t>(buf[1]) << 8 |
           static_cast<std::uint32_t>(buf[2]) << 16 | static_cast<std::uint32_t>(buf[3]) << 24;
  };
  // The greeting's header may arrive alone.
  if (total == 4 && announced() >= 21 && announced() <= 1024) {
    auto more = conn->Read(buf + 4, sizeof buf - 4);
    if (!more) return false;
    total += *more;
  }
  return total >= 21 && total == announced() + 4 && buf[4] == 10;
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

BindingsVerdict VitessBindings(const std::string& baseName, const std::string& bindings) {
  const bool tablet = baseName == "vttablet";
  std::string mysql, http;
  for (const auto& part : core::Split(bindings, ',')) {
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

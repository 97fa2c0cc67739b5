#include "warden/discovery/drivers/probes.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <memory>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/inventory/bindings.h"
#include "lib/log/log.h"
#include "lib/xnet/addr.h"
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

}  // namespace tq::warden::discovery::drivers

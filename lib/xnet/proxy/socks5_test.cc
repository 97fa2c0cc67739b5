#include "lib/xnet/proxy/socks5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "lib/xnet/testing/fake_servers.h"
#include "testing/matchers.h"

namespace tq::xnet::proxy {
namespace {

using ::testing::ElementsAre;
using xnet::testing::ReadUntilClosed;
using xnet::testing::ScriptedServer;

// What the fake proxy answers.
struct Script {
  std::uint8_t version = 5;
  std::uint8_t method = 0;
  std::uint8_t authStatus = 0;
  std::uint8_t replyStatus = 0;
  std::vector<std::uint8_t> bound = {1, 127, 0, 0, 1};  // address type and address
  bool hangUpAfterGreeting = false;
  bool silent = false;
};

// What it saw.
struct Seen {
  std::vector<std::uint8_t> methods;
  std::string user, password;
  std::uint8_t addrType = 0;
  std::vector<std::uint8_t> addr;
  int port = 0;
};

// A SOCKS5 proxy that plays one script per connection and records the
// client's bytes. On success it relays nothing but a fixed greeting.
class FakeSocksProxy {
 public:
  explicit FakeSocksProxy(Script script) : script_(std::move(script)), server_([this](Conn& c) { serve(c); }) {}
  std::string Addr() const { return server_.Addr(); }
  Seen Get() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(Conn& c) {
    std::uint8_t head[4];
    if (!c.ReadFull(head, 2)) return;
    std::vector<std::uint8_t> methods(head[1]);
    if (!methods.empty() && !c.ReadFull(methods.data(), methods.size())) return;
    record([&](Seen& s) { s.methods = methods; });
    if (script_.silent) return ReadUntilClosed(c);
    if (script_.hangUpAfterGreeting) return;
    std::uint8_t choice[2] = {script_.version, script_.method};
    if (!c.WriteAll(choice, 2) || script_.version != 5 || script_.method == 0xff) return ReadUntilClosed(c);

    if (script_.method == 2) {
      std::uint8_t len = 0;
      std::string user, password;
      if (!c.ReadFull(head, 2)) return;
      user.resize(head[1]);
      if (!user.empty() && !c.ReadFull(user.data(), user.size())) return;
      if (!c.ReadFull(&len, 1)) return;
      password.resize(len);
      if (!password.empty() && !c.ReadFull(password.data(), password.size())) return;
      record([&](Seen& s) {
        s.user = user;
        s.password = password;
      });
      std::uint8_t status[2] = {1, script_.authStatus};
      if (!c.WriteAll(status, 2) || script_.authStatus != 0) return ReadUntilClosed(c);
    }

    if (!c.ReadFull(head, 4)) return;
    std::vector<std::uint8_t> addr;
    if (head[3] == 1) addr.resize(4);
    if (head[3] == 4) addr.resize(16);
    if (head[3] == 3) {
      std::uint8_t len = 0;
      if (!c.ReadFull(&len, 1)) return;
      addr.resize(len);
    }
    std::uint8_t port[2];
    if (!c.ReadFull(addr.data(), addr.size()) || !c.ReadFull(port, 2)) return;
    record([&](Seen& s) {
      s.addrType = head[3];
      s.addr = addr;
      s.port = port[0] << 8 | port[1];
    });
    std::vector<std::uint8_t> reply = {5, script_.replyStatus, 0};
    reply.insert(reply.end(), script_.bound.begin(), script_.bound.end());
    reply.insert(reply.end(), {0x1f, 0x90});
    if (!c.WriteAll(reply.data(), reply.size())) return;
    if (script_.replyStatus == 0) (void)c.WriteAll("relayed", 7);
    ReadUntilClosed(c);
  }

  template <class F>
  void record(F f) {
    std::lock_guard lock(mu_);
    f(seen_);
  }

  Script script_;
  std::mutex mu_;
  Seen seen_;
  ScriptedServer server_;
};

Socks5 client(const FakeSocksProxy& proxy, std::string user = "", std::string password = "") {
  return Socks5(std::move(user), std::move(password), "tcp", proxy.Addr(), std::make_shared<DirectDialer>());
}

std::string readRelayed(Conn& conn) {
  char buf[7];
  if (!conn.ReadFull(buf, sizeof buf)) return "";
  return std::string(buf, sizeof buf);
}

TEST(Socks5, DomainDestinationPassesUnresolvedWithoutAuth) {
  FakeSocksProxy proxy({});
  auto conn = client(proxy).Dial("tcp", "db.example.com:5432");
  ASSERT_OK(conn);
  EXPECT_EQ(readRelayed(*conn), "relayed");
  Seen seen = proxy.Get();
  EXPECT_THAT(seen.methods, ElementsAre(0));
  EXPECT_EQ(seen.addrType, 3);
  EXPECT_EQ(std::string(seen.addr.begin(), seen.addr.end()), "db.example.com");
  EXPECT_EQ(seen.port, 5432);
}

TEST(Socks5, AddressDestinations) {
  struct Case {
    std::string address;
    std::uint8_t type;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"10.1.2.3:80", 1, {10, 1, 2, 3}},
      {"[::ffff:10.1.2.3]:80", 1, {10, 1, 2, 3}},
      {"[2001:db8::1]:80", 4, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    FakeSocksProxy proxy({});
    ASSERT_OK(client(proxy).Dial("tcp4", c.address));
    Seen seen = proxy.Get();
    EXPECT_EQ(seen.addrType, c.type);
    EXPECT_EQ(seen.addr, c.bytes);
    EXPECT_EQ(seen.port, 80);
  }
}

TEST(Socks5, UserNameAndPassword) {
  FakeSocksProxy proxy({.method = 2});
  auto conn = client(proxy, "joe", "s3cret").Dial("tcp", "example.com:443");
  ASSERT_OK(conn);
  EXPECT_EQ(readRelayed(*conn), "relayed");
  Seen seen = proxy.Get();
  EXPECT_THAT(seen.methods, ElementsAre(0, 2));
  EXPECT_EQ(seen.user, "joe");
  EXPECT_EQ(seen.password, "s3cret");
}

TEST(Socks5, CredentialsTooLongAreNotOffered) {
  for (auto [user, password] :
       {std::pair{std::string(256, 'u'), std::string("pw")}, std::pair{std::string("joe"), std::string(256, 'p')}}) {
    SCOPED_TRACE(user.size());
    FakeSocksProxy proxy({});
    ASSERT_OK(client(proxy, user, password).Dial("tcp", "example.com:443"));
    EXPECT_THAT(proxy.Get().methods, ElementsAre(0));
  }
}

TEST(Socks5, ProxyRefusals) {
  struct Case {
    std::string name;
    Script script;
    std::string want;  // after "proxy: SOCKS5 proxy at <addr> "
  } cases[] = {
      {"no acceptable method", {.method = 0xff}, "requires authentication"},
      {"credentials rejected", {.method = 2, .authStatus = 1}, "rejected username/password"},
      {"wrong version", {.version = 4}, "has unexpected version 4"},
      {"general failure", {.replyStatus = 1}, "failed to connect: general failure"},
      {"forbidden", {.replyStatus = 2}, "failed to connect: connection forbidden"},
      {"network unreachable", {.replyStatus = 3}, "failed to connect: network unreachable"},
      {"host unreachable", {.replyStatus = 4}, "failed to connect: host unreachable"},
      {"refused", {.replyStatus = 5}, "failed to connect: connection refused"},
      {"ttl", {.replyStatus = 6}, "failed to connect: TTL expired"},
      {"command", {.replyStatus = 7}, "failed to connect: command not supported"},
      {"address type", {.replyStatus = 8}, "failed to connect: address type not supported"},
      {"9", {.replyStatus = 9}, "failed to connect: unknown error"},
      {"12", {.replyStatus = 12}, "failed to connect: unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocksProxy proxy(c.script);
    EXPECT_ERROR(client(proxy, "joe", "pw").Dial("tcp", "example.com:443"),
                 "proxy: SOCKS5 proxy at " + proxy.Addr() + " " + c.want);
  }
}

TEST(Socks5, BoundAddressForms) {
  struct Case {
    std::vector<std::uint8_t> bound;
    std::string error;  // after the proxy address; "" for success
  } cases[] = {
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
      {{3, 5, 'p', 'r', 'o', 'x', 'y'}, ""},
      {{3, 0}, ""},
      {{7}, "proxy: got unknown address type 7 from SOCKS5 proxy at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound.size());
    FakeSocksProxy proxy({.bound = c.bound});
    auto conn = client(proxy).Dial("tcp", "example.com:443");
    if (c.error.empty()) {
      ASSERT_OK(conn);
      EXPECT_EQ(readRelayed(*conn), "relayed");
    } else {
      EXPECT_ERROR(conn, c.error + proxy.Addr());
    }
  }
}

TEST(Socks5, LocalRefusalsAndBrokenExchanges) {
  FakeSocksProxy proxy({});
  Socks5 s = client(proxy);
  EXPECT_ERROR(s.Dial("udp", "example.com:53"), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_ERROR(s.Dial("tcp", "example.com"), "address example.com: missing port in address");
  EXPECT_ERROR(s.Dial("tcp", "example.com:https"), "proxy: failed to parse port number: https");
  EXPECT_ERROR(s.Dial("tcp", "example.com:0"), "proxy: port number out of range: 0");
  EXPECT_ERROR(s.Dial("tcp", "example.com:65536"), "proxy: port number out of range: 65536");
  std::string longHost(256, 'h');
  EXPECT_ERROR(s.Dial("tcp", longHost + ":80"), "proxy: destination hostname too long: " + longHost);

  FakeSocksProxy hangsUp({.hangUpAfterGreeting = true});
  EXPECT_ERROR(client(hangsUp).Dial("tcp", "example.com:443"),
               "proxy: failed to read greeting from SOCKS5 proxy at " + hangsUp.Addr() + ": EOF");

  FakeSocksProxy silent({.silent = true});
  Socks5 impatient = client(silent);
  impatient.SetHandshakeLimit(std::chrono::milliseconds(200));
  EXPECT_ERROR(impatient.Dial("tcp", "example.com:443"),
               "proxy: failed to read greeting from SOCKS5 proxy at " + silent.Addr() + ": read: i/o timeout");
}

TEST(Socks5, ForwardDialErrorUnchanged) {
  int port = 0;
  {
    ScriptedServer gone([](Conn&) {});
    port = gone.Port();
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Socks5 s("", "", "tcp", addr, std::make_shared<DirectDialer>());
  EXPECT_ERROR(s.Dial("tcp", "example.com:443"), "dial tcp " + addr + ": connect: connection refused");
}

}  // namespace
}  // namespace tq::xnet::proxy

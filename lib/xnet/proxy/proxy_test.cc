#include "lib/xnet/proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "testing/matchers.h"

namespace tq::xnet::proxy {
namespace {

using ::testing::ElementsAre;

// Names itself in the error of every dial, so tests see which dialer ran.
class NamedDialer : public Dialer {
 public:
  explicit NamedDialer(std::string name) : name_(std::move(name)) {}
  core::Result<Conn> Dial(std::string_view network, std::string_view address) const override {
    return core::Fail(fmt::format("{} {} {}", name_, network, address));
  }

 private:
  std::string name_;
};

const Socks5* asSocks5(const DialerPtr& d) { return dynamic_cast<const Socks5*>(d.get()); }

TEST(FromURL, Socks5Dialers) {
  auto forward = std::make_shared<NamedDialer>("forward");
  struct Case {
    std::string url, addr, user, password;
  } cases[] = {
      {"socks5://proxy", "proxy:1080", "", ""},
      {"socks://proxy:1081", "proxy:1081", "", ""},
      {"socks5://joe:p%40ss@proxy:9050", "proxy:9050", "joe", "p@ss"},
      {"socks5://joe@proxy", "proxy:1080", "joe", ""},
      {"socks5://[::1]", "[::1]:1080", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParseURL(c.url);
    ASSERT_OK(url);
    auto d = FromURL(&*url, forward);
    ASSERT_OK(d);
    const Socks5* s = asSocks5(*d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Addr(), c.addr);
    EXPECT_EQ(s->User(), c.user);
    EXPECT_EQ(s->Password(), c.password);
    EXPECT_EQ(s->Network(), "tcp");
    EXPECT_EQ(s->Forward(), forward);
  }
}

TEST(FromURL, Errors) {
  auto forward = std::make_shared<NamedDialer>("forward");
  EXPECT_ERROR(FromURL(nullptr, forward), "proxy: invalid URL");
  struct Case {
    Url url;
    std::string want;
  } cases[] = {
      {Url{.host = "proxy:1080"}, "proxy: invalid URL"},
      {Url{.scheme = "socks5"}, "proxy: invalid URL"},
      {Url{.scheme = "socks5", .host = ":1080"}, "proxy: invalid URL"},
      {Url{.scheme = "socks5", .host = "proxy:"}, "proxy: invalid Host proxy:"},
      {Url{.scheme = "socks5", .host = "proxy:0"}, "proxy: invalid port in proxy:0"},
      {Url{.scheme = "socks5", .host = "proxy:65536"}, "proxy: invalid port in proxy:65536"},
      {Url{.scheme = "http", .host = "proxy:3128"}, "proxy: unknown scheme: http"},
      {Url{.scheme = "socks4", .host = "proxy"}, "proxy: unknown scheme: socks4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.scheme + "://" + c.url.host);
    EXPECT_ERROR(FromURL(&c.url, forward), c.want);
  }
}

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(FromEnvironment, ChoosesTheFirstUsableSocksVariable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string addr;  // "" means the direct dialer
  } cases[] = {
      {"nothing set", {}, ""},
      {"host name alone", {{"ALL_PROXY", "socks-gw"}}, "socks-gw:1080"},
      {"host and port alone", {{"ALL_PROXY", "socks-gw:9050"}}, "socks-gw:9050"},
      {"http URL ignored", {{"ALL_PROXY", "http://proxy:3128"}}, ""},
      {"SOCKS_SERVER first", {{"SOCKS_SERVER", "s1:1081"}, {"ALL_PROXY", "socks5://s2"}}, "s1:1081"},
      {"unusable skipped",
       {{"SOCKS_SERVER", "http://x"}, {"ALL_PROXY", "socks5://s2:0"}, {"all_proxy", "socks5://s3:9"}},
       "s3:9"},
      {"unparsable skipped", {{"ALL_PROXY", "socks5://s:99999"}}, ""},
      {"lower case", {{"all_proxy", "socks5://s4"}}, "s4:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialerPtr d = FromEnvironment(fakeEnv(c.env));
    if (c.addr.empty()) {
      EXPECT_EQ(d, Direct());
    } else {
      ASSERT_NE(asSocks5(d), nullptr);
      EXPECT_EQ(asSocks5(d)->Addr(), c.addr);
      EXPECT_EQ(asSocks5(d)->Forward(), Direct());
    }
  }
}

TEST(FromEnvironment, NoProxyWrapsInPerHost) {
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(var);
    DialerPtr d = FromEnvironment(fakeEnv({{"ALL_PROXY", "socks5://gw"}, {var, "*.corp, 10.0.0.0/8"}}));
    auto* perHost = dynamic_cast<const PerHost*>(d.get());
    ASSERT_NE(perHost, nullptr);
    EXPECT_THAT(perHost->Zones(), ElementsAre(".corp"));
    ASSERT_EQ(perHost->Networks().size(), 1u);
    EXPECT_EQ(perHost->DialerFor("db.corp"), Direct());
    ASSERT_NE(asSocks5(perHost->DialerFor("example.com")), nullptr);
  }
  DialerPtr both = FromEnvironment(fakeEnv({{"ALL_PROXY", "gw"}, {"NO_PROXY", "a"}, {"no_proxy", "b"}}));
  EXPECT_THAT(dynamic_cast<const PerHost*>(both.get())->Hosts(), ElementsAre("a"));
}

TEST(PerHost, BypassRules) {
  auto def = std::make_shared<NamedDialer>("proxy");
  auto bypass = std::make_shared<NamedDialer>("direct");
  PerHost p(def, bypass);
  p.AddFromString(
      " db.example.com ,*.corp.example,, 10.0.0.0/8, 192.168.1.5 , .dotted.example, example.org., 300.1.1.1/8, ::1");
  EXPECT_EQ(p.Networks().size(), 1u);  // the invalid network is dropped
  EXPECT_THAT(p.Zones(), ElementsAre(".corp.example"));
  EXPECT_THAT(p.Hosts(), ElementsAre("db.example.com", ".dotted.example", "example.org"));
  EXPECT_EQ(p.IPs().size(), 2u);

  struct Case {
    std::string host;
    bool bypassed;
  } cases[] = {
      {"db.example.com", true},     {"x.db.example.com", false},                          // host entries match exactly
      {"a.corp.example", true},     {"a.b.corp.example", true},  {"corp.example", true},  // the zone's own name
      {"xcorp.example", false},     {"10.2.3.4", true},          {"11.0.0.1", false},    {"192.168.1.5", true},
      {"::ffff:192.168.1.5", true}, {"192.168.1.6", false},      {"::1", true},          {".dotted.example", true},
      {"a.dotted.example", false},  // a leading "." without "*" is a host entry
      {"dotted.example", false},    {"example.org", true},       {"example.net", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(p.DialerFor(c.host), c.bypassed ? DialerPtr(bypass) : DialerPtr(def));
  }
  EXPECT_ERROR(p.Dial("tcp", "a.corp.example:443"), "direct tcp a.corp.example:443");
  EXPECT_ERROR(p.Dial("tcp", "example.net:443"), "proxy tcp example.net:443");
  EXPECT_ERROR(p.Dial("tcp", "example.net"), "address example.net: missing port in address");
}

TEST(PerHost, ZoneAndHostNormalisation) {
  PerHost p(nullptr, nullptr);
  p.AddZone("example.com");
  p.AddZone("example.net.");
  p.AddZone(".example.org");
  p.AddHost("host.example.");
  EXPECT_THAT(p.Zones(), ElementsAre(".example.com", ".example.net", ".example.org"));
  EXPECT_THAT(p.Hosts(), ElementsAre("host.example"));
}

}  // namespace
}  // namespace tq::xnet::proxy

#include "lib/xnet/env_proxy.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace tq::xnet {
namespace {

// The proxy host chosen for a URL, or "" for direct.
std::string choose(const EnvProxySelector& s, const std::string& url) {
  auto parsed = ParseURL(url);
  if (!parsed) return "bad url";
  auto proxy = s.ProxyFor(*parsed);
  if (!proxy) return "error: " + proxy.error().Message();
  return *proxy ? (*proxy)->scheme + "://" + (*proxy)->host : "";
}

TEST(EnvProxySelector, SchemeAndLoopback) {
  EnvProxySelector s("plain:3128", "https://secure:8443", "");
  EXPECT_EQ(choose(s, "http://example.com/a"), "http://plain:3128");
  EXPECT_EQ(choose(s, "https://example.com/a"), "https://secure:8443");
  EXPECT_EQ(choose(s, "http://localhost:8080/"), "");
  EXPECT_EQ(choose(s, "http://127.0.0.1/"), "");
  EXPECT_EQ(choose(s, "https://[::1]/"), "");
  EXPECT_EQ(choose(EnvProxySelector("", "", ""), "http://example.com/"), "");
}

TEST(EnvProxySelector, UpperCaseFirst) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  auto upper = EnvProxySelector::FromEnvironment(env({{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:2"}}));
  EXPECT_EQ(choose(upper, "http://example.com/"), "http://up:1");
  auto lower = EnvProxySelector::FromEnvironment(env({{"http_proxy", "low:2"}, {"no_proxy", "example.com"}}));
  EXPECT_EQ(choose(lower, "http://example.com/"), "");
  EXPECT_EQ(choose(lower, "http://example.net/"), "http://low:2");
}

TEST(EnvProxySelector, NoProxyEntries) {
  EnvProxySelector s("http://proxy:3128", "http://proxy:3128",
                     "Example.com, .example.org, *.example.net, 10.0.0.0/8, 192.168.1.1:8080, example.io:443, "
                     "2001:db8::1");
  struct Case {
    std::string url;
    bool direct;
  } cases[] = {
      {"http://example.com/", true},
      {"http://sub.example.com/", true},  // an entry without a dot covers its subdomains
      {"http://notexample.com/", false},
      {"http://sub.example.org/", true},
      {"http://example.org/", false},  // a leading "." only covers subdomains
      {"http://a.example.net/", true},
      {"http://10.1.2.3/", true},
      {"http://11.1.2.3/", false},
      {"http://192.168.1.1:8080/", true},
      {"http://192.168.1.1/", false},  // the entry names a port
      {"https://example.io/", true},
      {"http://example.io/", false},
      {"http://[2001:db8::1]:81/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(choose(s, c.url), c.direct ? "" : "http://proxy:3128");
  }
  EXPECT_EQ(choose(EnvProxySelector("proxy:1", "", "*"), "http://example.com/"), "");
}

TEST(EnvProxySelector, InvalidProxyValue) {
  EXPECT_EQ(choose(EnvProxySelector(":bad", "", ""), "http://example.com/"),
            "error: invalid proxy address \":bad\": parse \":bad\": missing protocol scheme");
}

}  // namespace
}  // namespace tq::xnet

#include "lib/xnet/url.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace tq::xnet {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string in, scheme, user, password, host, hostname, port, requestURI, opaque;
    bool hasUser, hasPassword;
  } cases[] = {
      {"socks5://joe:p%40ss@proxy:1081", "socks5", "joe", "p@ss", "proxy:1081", "proxy", "1081", "/", "", true, true},
      {"socks5://joe@proxy", "socks5", "joe", "", "proxy", "proxy", "", "/", "", true, false},
      {"HTTP://[::1]:3128", "http", "", "", "[::1]:3128", "::1", "3128", "/", "", false, false},
      {"https://api.example.com/api/v2/ping?auth=1", "https", "", "", "api.example.com", "api.example.com", "",
       "/api/v2/ping?auth=1", "", false, false},
      {"localhost:3128", "localhost", "", "", "", "", "", "3128", "3128", false, false},
      {"proxy.local", "", "", "", "", "", "", "proxy.local", "", false, false},
      {"socks5://", "socks5", "", "", "", "", "", "/", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseURL(c.in);
    ASSERT_OK(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->hasUser, c.hasUser);
    EXPECT_EQ(url->username, c.user);
    EXPECT_EQ(url->hasPassword, c.hasPassword);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->opaque, c.opaque);
    EXPECT_EQ(url->RequestURI(), c.requestURI);
  }
}

TEST(ParseURL, Errors) {
  EXPECT_ERROR(ParseURL(":3128"), "parse \":3128\": missing protocol scheme");
  EXPECT_ERROR(ParseURL("http://a\nb"), "parse \"http://a\\nb\": invalid control character in URL");
  auto bad = ParseURL("http://h:99999");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parse \"http://h:99999\": ")) << bad.error().Message();
}

TEST(ParseURL, StringRoundTrip) {
  auto url = ParseURL("http://us%20er:p%40ss@proxy:3128");
  ASSERT_OK(url);
  EXPECT_EQ(url->String(), "http://us%20er:p%40ss@proxy:3128/");
  auto again = ParseURL(url->String());
  ASSERT_OK(again);
  EXPECT_EQ(again->username, "us er");
  EXPECT_EQ(again->password, "p@ss");
}

}  // namespace
}  // namespace tq::xnet

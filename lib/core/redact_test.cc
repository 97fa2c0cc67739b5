#include "lib/core/redact.h"

#include <gtest/gtest.h>

namespace tq::core {
namespace {

TEST(RedactURIPassword, HidesThePasswordAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:S3cret@proxy.example:3128", "http://user:xxxxx@proxy.example:3128"},
      {"https://user:S3cret@proxy.example", "https://user:xxxxx@proxy.example"},
      {"socks5://user:S3cret@127.0.0.1:1080", "socks5://user:xxxxx@127.0.0.1:1080"},
      {"http://user:S3cret@[::1]:3128/path?q=1#f", "http://user:xxxxx@[::1]:3128/path?q=1#f"},
      {"http://user:S3%40cret@host:3128", "http://user:xxxxx@host:3128"},
      // Raw characters a password should have had encoded.
      {"http://user:S3@cret@host:3128", "http://user:xxxxx@host:3128"},
      {"http://user:S3cr:et@host:3128", "http://user:xxxxx@host:3128"},
      {"http://user:S3/cret@host:3128", "http://user:xxxxx@host:3128"},
      {"http://user:S3?cret@host:3128", "http://user:xxxxx@host:3128"},
      // Without a scheme, as HTTP_PROXY is often written.
      {"user:S3cret@proxy.example:3128", "user:xxxxx@proxy.example:3128"},
      // Several URIs, in a list or in a message.
      {"a=mysql://root:S3cret@db:3306/app,pg://u:S3cret2@db2:5432",
       "a=mysql://root:xxxxx@db:3306/app,pg://u:xxxxx@db2:5432"},
      {R"(parse "http://user:S3cret@host:bad": invalid port)", R"(parse "http://user:xxxxx@host:bad": invalid port)"},
      // Nothing to hide.
      {"http://user@host:3128", "http://user@host:3128"},
      {"http://user:@host:3128", "http://user:@host:3128"},
      {"http://host:3128/a@b", "http://host:3128/a@b"},
      {"http://host/path?mail=a:b@c", "http://host/path?mail=a:b@c"},
      {"http://[::1]:3128/a@b", "http://[::1]:3128/a@b"},
      {"http://user:xxxxx@host:3128", "http://user:xxxxx@host:3128"},
      {"https://api.quillfern.com/api", "https://api.quillfern.com/api"},
      {"127.0.0.1:3306,[::1]:3306", "127.0.0.1:3306,[::1]:3306"},
      {"/var/log/quillfern", "/var/log/quillfern"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURIPassword(c.in), c.want);
  }
}

}  // namespace
}  // namespace tq::core

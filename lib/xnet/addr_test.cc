/*
 * Checks address parsing and formatting, mostly through tables whose rows hold an input and the
 * expected output; an empty text or a zero length stands for refusal, and SCOPED_TRACE names the
 * input of a failing row. Lookups go through a fake resolver that records what it was asked, apart
 * from the last test, which resolves localhost. The rows also fix where functions differ, such as
 * texts that GetBindStr accepts and GetIPandPort refuses.
 */
#include "lib/xnet/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/xnet/resolver.h"
#include "testing/matchers.h"

namespace tq::xnet {
namespace {

using ::testing::ElementsAre;

// Length and text are checked together because a mapped address prints dotted yet keeps its 16
// bytes. The rows with a NUL pass an explicit length, as a plain literal would end at the NUL and
// leave a valid address.
TEST(IP, ParseAndCanonicalText) {
  struct Case {
    std::string in;
    size_t len;  // 0: none
    std::string text;
  } cases[] = {
      {"1.2.3.4", 4, "1.2.3.4"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"01.2.3.4", 0, ""},  // leading zeros are not decimal
      {"1.2.3", 0, ""},
      {"256.1.1.1", 0, ""},
      {"::1", 16, "::1"},
      {"::", 16, "::"},
      {"2001:DB8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:2:0:0:0:3", 16, "1:0:0:2::3"},                 // the longest run
      {"::1.2.3.4", 16, "::102:304"},
      {"::ffff:1.2.3.4", 16, "1.2.3.4"},  // mapped: written dotted
      {"fe80::1%eth0", 0, ""},
      {std::string("1.2.3.4\0.5", 10), 0, ""},  // nothing is cut off at a NUL
      {std::string("::1\0:2", 6), 0, ""},
      {"example.com", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    IP ip = ParseIP(c.in);
    EXPECT_EQ(ip.Len(), c.len);
    EXPECT_EQ(ip.String(), c.text);
  }
}

// Equal ignores the form while operator== compares it, so the same pair of addresses gives
// opposite answers.
TEST(IP, EqualAcrossForms) {
  IP v4 = ParseIP("10.0.0.1");
  IP mapped = ParseIP("::ffff:10.0.0.1");
  EXPECT_TRUE(v4.Equal(mapped));
  EXPECT_FALSE(v4 == mapped);
  EXPECT_FALSE(v4.Equal(ParseIP("10.0.0.2")));
  EXPECT_FALSE(IP().Equal(IP()));
  EXPECT_TRUE(ParseIP("127.9.9.9").IsLoopback());
  EXPECT_TRUE(ParseIP("::1").IsLoopback());
  EXPECT_FALSE(ParseIP("::2").IsLoopback());
}

TEST(IPNet, ParseAndContains) {
  auto net = ParseCIDR("10.1.2.3/8");
  ASSERT_OK(net);
  // The host bits 1.2.3 are cleared during parsing, so the text differs from the input.
  EXPECT_EQ(net->String(), "10.0.0.0/8");
  EXPECT_TRUE(net->Contains(ParseIP("10.200.0.1")));
  EXPECT_TRUE(net->Contains(ParseIP("::ffff:10.0.0.9")));
  EXPECT_FALSE(net->Contains(ParseIP("11.0.0.1")));
  EXPECT_FALSE(net->Contains(ParseIP("::1")));

  // A prefix that ends inside a byte: bit 33 is the top bit of the third group, so 7fff (top bit
  // 0) is inside and 8000 (top bit 1) is outside.
  auto v6 = ParseCIDR("2001:db8::/33");
  ASSERT_OK(v6);
  EXPECT_TRUE(v6->Contains(ParseIP("2001:db8:7fff::1")));
  EXPECT_FALSE(v6->Contains(ParseIP("2001:db8:8000::1")));
  EXPECT_FALSE(v6->Contains(ParseIP("10.0.0.1")));

  // These fail in turn for a missing slash, more than 32 bits, an empty length, a non-numeric
  // length, a host that is no address, and more than 128 bits.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "host/8", "::/129"}) {
    SCOPED_TRACE(bad);
    EXPECT_ERROR(ParseCIDR(bad), std::string("invalid CIDR address: ") + bad);
  }
}

// The port stays text here, so an empty one is accepted, while SplitHostAndPort refuses it. Error
// rows compare the whole message, which also fixes which check answers first.
TEST(SplitHostPort, StrictDialForm) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"h:80", "h", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {":80", "", "80", ""},
      {"h:", "h", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:8:0", "", "", "address [::1]:8:0: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"h]:80", "", "", "address h]:80: unexpected ']' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    } else {
      EXPECT_ERROR(got, c.error);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

// Both forms of a mapped address print alike, so the length of 4 is what proves that GetIP reduced
// it.
TEST(AddressTexts, GetIP) {
  struct Case {
    std::string in, want;
    size_t len;
  } cases[] = {
      {"", "", 0},
      {"1", "", 0},
      {"[::1]", "::1", 16},
      {"[::1", "", 0},
      {"[1.2.3.4]", "1.2.3.4", 4},
      {"::ffff:192.168.0.1", "192.168.0.1", 4},  // mapped comes back as 4 bytes
      {"[::ffff:c0a8:1]", "192.168.0.1", 4},
      {"2001:db8::1", "2001:db8::1", 16},
      {"db.local", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetIP(c.in).Len(), c.len);
    EXPECT_EQ(GetIPStr(c.in), c.want);
  }
}

TEST(AddressTexts, GetBindStrAndGetIPandPort) {
  struct Case {
    std::string in;
    std::string bind;  // GetBindStr
    std::string ip;    // GetIPandPortStr
    int port;
  } cases[] = {
      {"127.0.0.1:3306", "127.0.0.1:3306", "127.0.0.1", 3306},
      {"[::1]:5432", "[::1]:5432", "::1", 5432},
      {"[::ffff:127.0.0.1]:6379", "127.0.0.1:6379", "127.0.0.1", 6379},
      {"::ffff:10.0.0.1:80", "10.0.0.1:80", "10.0.0.1", 80},  // unbracketed IPv6: the last ":" splits
      {"::1:9200", "[::1]:9200", "::1", 9200},
      {"0:27017", "[::]:27017", "", 0},  // any-address: only GetBindStr
      {"0:8", "[::]:8", "", 0},          // three characters, allowed for binds
      {"1.2.3.4:0080", "1.2.3.4:80", "1.2.3.4", 80},
      {"1.2.3.4:0", "1.2.3.4:0", "1.2.3.4", 0},
      {"localhost:80", "", "", 0},
      {"1.2.3.4:65536", "", "", 0},
      {"1.2.3.4:", "", "", 0},
      {"1.2.3.4:8a", "", "", 0},
      {"1.2.3.4", "", "", 0},
      {"1.2.3:80", "", "", 0},  // first part shorter than 7
      {"[::1]", "", "", 0},
      {"[]:80", "", "", 0},
      {"[1]:80", "", "", 0},
      {"[::1]:", "", "", 0},
      {"[::1]:80]:1", "", "", 0},
      {"a:b", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetBindStr(c.in), c.bind);
    auto [ip, port] = GetIPandPortStr(c.in);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
    // The IP form must agree with the text form on what is refused.
    EXPECT_EQ(static_cast<bool>(GetIPandPort(c.in).first), !c.ip.empty());
  }
}

// The host is not checked to be an address or a resolvable name: "fe80::1%eth0" passes with its
// zone, which ParseIP refuses.
TEST(AddressTexts, SplitHostAndPort) {
  struct Case {
    std::string in, host;
    int port;
  } cases[] = {
      {"db.example.com:5432", "db.example.com", 5432},
      {"[::1]:6379", "::1", 6379},
      {"1.2.3.4:80", "1.2.3.4", 80},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"h:0", "h", 0},
      {"a b:1", "", 0},
      {"a,b:1", "", 0},
      {"u@h:1", "", 0},
      {"h!:1", "", 0},
      {":80", "", 0},
      {"host:", "", 0},
      {"host", "", 0},
      {"host:65536", "", 0},
      {"host:-1", "", 0},
      {"[]:80", "", 0},
      {"[::1]]:80", "", 0},
      {"a[b:80", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(AddressTexts, GetOrResolveBindStr) {
  // Collects the names in the order they are looked up, to show later which texts led to a lookup.
  std::vector<std::string> asked;
  Resolvers fake{
      .system = [&](std::string_view host) -> core::Result<std::vector<IP>> {
        asked.emplace_back(host);
        if (host == "db.internal") {
          return std::vector<IP>{ParseIP("10.0.0.1"), ParseIP("2001:db8::1"), ParseIP("::ffff:10.0.0.2")};
        }
        return core::Fail("lookup " + std::string(host) + ": no such host");
      },
      .builtin = [](std::string_view) -> core::Result<std::vector<IP>> { return core::Fail("unused"); },
  };
  ScopedResolvers scoped(fake);
  EXPECT_THAT(GetOrResolveBindStr("10.1.1.1:3306"), ElementsAre("10.1.1.1:3306"));
  EXPECT_THAT(GetOrResolveBindStr("0:3306"), ElementsAre("[::]:3306"));
  // Literal addresses and "0:port" are answered without asking the resolver.
  EXPECT_TRUE(asked.empty());
  // The resolver's order is kept, and the mapped third address comes out dotted and without
  // brackets.
  EXPECT_THAT(GetOrResolveBindStr("db.internal:5432"),
              ElementsAre("10.0.0.1:5432", "[2001:db8::1]:5432", "10.0.0.2:5432"));
  EXPECT_TRUE(GetOrResolveBindStr("missing.internal:5432").empty());
  EXPECT_TRUE(GetOrResolveBindStr("bad name:1").empty());
  // "bad name:1" is absent because its space makes SplitHostAndPort refuse it before any lookup.
  EXPECT_THAT(asked, ElementsAre("db.internal", "missing.internal"));
}

TEST(AddressTexts, GetOrResolveBindStrWithTheSystemResolver) {
  // /etc/hosts names localhost; nothing leaves the machine.
  auto binds = GetOrResolveBindStr("localhost:8080");
  // Contains leaves room for further entries, such as "[::1]:8080" where localhost also has an
  // IPv6 address.
  EXPECT_THAT(binds, ::testing::Contains("127.0.0.1:8080"));
}

}  // namespace
}  // namespace tq::xnet

#include "lib/inventory/bindings.h"

#include <sys/socket.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "lib/core/text.h"
#include "lib/xnet/addr.h"

namespace tq::inventory {
namespace {

TEST(ParseBindingsTest, TextFormsAndRejections) {
  const std::string manyEntries = core::Join(std::vector<std::string>(100000, "127.0.0.1:3306"), ",");
  const std::string longName(1 << 20, 'n');
  struct Case {
    std::string in;
    bool resolve;
    std::optional<std::string> want;  // String of the result; none for none
    std::string ns = "";
  } cases[] = {
      {"mysql@(10.0.0.1:3306)", false, "mysql@(10.0.0.1:3306)", "mysql"},
      {"127.0.0.1:3306,[::1]:3306", false, "127.0.0.1:3306,[::1]:3306"},
      // Order is kept without resolving and sorted in byte order with it.
      {"[::1]:5432,127.0.0.1:5432", false, "[::1]:5432,127.0.0.1:5432"},
      {"[::1]:5432,127.0.0.1:5432", true, "127.0.0.1:5432,[::1]:5432"},
      {"ns@(::1:1,127.0.0.1:2)", true, "ns@(127.0.0.1:2,[::1]:1)", "ns"},
      {"::ffff:10.0.0.1:3306", false, "10.0.0.1:3306"},
      {"@(10.0.0.1:3306)", false, std::nullopt},
      {"mysql@(10.0.0.1:3306", false, std::nullopt},
      {"a@(b@(10.0.0.1:3306))", false, std::nullopt},
      {"mysql@()", false, std::nullopt},
      {"mysql@10.0.0.1:3306", false, std::nullopt},
      // One entry that does not normalise rejects them all.
      {"127.0.0.1:3306,db.example.com:3306", false, std::nullopt},
      {"127.0.0.1:3306,", false, std::nullopt},
      {"", false, std::nullopt},
      {"", true, std::nullopt},
      // The namespace form: one opener after a name, one closer at the very end.
      {"@", false, std::nullopt},
      {"@(", false, std::nullopt},
      {"ns@", false, std::nullopt},
      {"ns@(", false, std::nullopt},
      {"ns@(,)", false, std::nullopt},
      {"ns@(127.0.0.1:3306,)", false, std::nullopt},
      {"ns@(127.0.0.1:3306))", false, std::nullopt},
      {"ns@(127.0.0.1:3306)x", false, std::nullopt},
      {"ns@(127.0.0.1:3306)@(127.0.0.1:3307)", false, std::nullopt},
      {"ns@(127.0.0.1:3306", true, std::nullopt},
      {"127.0.0.1:3306)", false, std::nullopt},
      // An "@" that opens nothing belongs to the name.
      {"n@s@(127.0.0.1:1)", false, "n@s@(127.0.0.1:1)", "n@s"},
      {"ns@@(127.0.0.1:1)", false, "ns@@(127.0.0.1:1)", "ns@"},
      // Ports: decimal digits up to 65535.
      {"127.0.0.1:65535", false, "127.0.0.1:65535"},
      {"127.0.0.1:0", false, "127.0.0.1:0"},
      {"127.0.0.1:080", false, "127.0.0.1:80"},
      {"127.0.0.1:65536", false, std::nullopt},
      {"127.0.0.1:99999999999999999999", false, std::nullopt},
      {"127.0.0.1:-1", false, std::nullopt},
      {"127.0.0.1:+1", false, std::nullopt},
      {"127.0.0.1:0x50", false, std::nullopt},
      {"127.0.0.1:", false, std::nullopt},
      {"[::1]:99999", true, std::nullopt},
      // IPv6 and the other address forms.
      {"::1:3306", false, "[::1]:3306"},  // unbracketed, the last group is the port
      {"[::]:1,0:3306", false, "[::]:1,[::]:3306"},
      {"[2001:DB8::1]:80", false, "[2001:db8::1]:80"},
      {"[::ffff:127.0.0.1]:1,[127.0.0.1]:2", false, "127.0.0.1:1,127.0.0.1:2"},
      {"[::1]3306", false, std::nullopt},
      {"[::1]:", false, std::nullopt},
      {"[::1:3306", false, std::nullopt},
      {"::1]:3306", false, std::nullopt},
      {"[[::1]]:1", false, "[::1]:1"},  // an address in brackets may be bracketed again
      {"[::1]:1]", false, std::nullopt},
      {"[fe80::1%eth0]:80", false, std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]:1", false, std::nullopt},
      {" 127.0.0.1:1", false, std::nullopt},
      {"127.0.0.1:1, 127.0.0.1:2", false, std::nullopt},
      {std::string("127.0.0.1\0x:1", 13), false, std::nullopt},
      // Size is no reason to refuse, nor to fail.
      {manyEntries, false, manyEntries},
      {longName + "@(127.0.0.1:1)", false, longName + "@(127.0.0.1:1)", longName},
      {std::string(1 << 20, ','), false, std::nullopt},
      {std::string(1 << 20, '@'), false, std::nullopt},
      {"ns@(" + std::string(1 << 20, '(') + ")", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60) + (c.resolve ? " resolving" : ""));
    auto got = ParseBindings(c.in, c.resolve);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << String(got).substr(0, 60);
    if (!got || !c.want) continue;
    EXPECT_EQ(got->String(), *c.want);
    EXPECT_EQ(got->Namespace, c.ns);
  }
}

TEST(SanitizedBindsTest, ResolvingExpandsNamesAndSorts) {
  auto binds = sanitizedBinds({"[::1]:5432", "localhost:5432", "10.0.0.2:1"}, true);
  ASSERT_TRUE(binds.has_value());
  EXPECT_TRUE(std::is_sorted(binds->begin(), binds->end()));
  EXPECT_EQ(binds->front(), "10.0.0.2:1");
  EXPECT_NE(std::find(binds->begin(), binds->end(), "127.0.0.1:5432"), binds->end());
  EXPECT_EQ(binds->back(), "[::1]:5432");

  EXPECT_EQ(sanitizedBinds({}, false), std::nullopt);
  EXPECT_EQ(sanitizedBinds({}, true), std::nullopt);
  EXPECT_EQ(sanitizedBinds({"localhost:5432"}, false), std::nullopt);
}

TEST(BindingsTest, TextOfNoneAndOfEntries) {
  EXPECT_EQ(String(std::nullopt), "");
  EXPECT_EQ(String(Bindings{{"127.0.0.1:3306", "[::1]:3306"}, ""}), "127.0.0.1:3306,[::1]:3306");
  EXPECT_EQ(String(Bindings{{"127.0.0.1:6379"}, "redis"}), "redis@(127.0.0.1:6379)");
}

TEST(ListenerTextTest, Records) {
  auto record = [](int family, int port, std::initializer_list<int> bytes) {
    platform::Listener l;
    l.family = family;
    l.port = port;
    std::copy(bytes.begin(), bytes.end(), l.address.begin());
    return l;
  };
  struct Case {
    platform::Listener l;
    const char* want;
  } cases[] = {
      {record(AF_INET, 3306, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}), "127.0.0.1:3306"},
      // Only the last four bytes carry an IPv4 address.
      {record(AF_INET, 5432, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10, 1, 2, 3}), "10.1.2.3:5432"},
      {record(AF_INET6, 3306, {}), "[::]:3306"},
      {record(AF_INET6, 6379, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "[::1]:6379"},
      {record(AF_INET6, 80, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1a}), "[fe80::1a]:80"},
      {record(AF_INET6, 443, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), "[2001:db8::1:0:0:1]:443"},
      // An IPv4-mapped address is the IPv4 address.
      {record(AF_INET6, 8080, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}), "10.0.0.7:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ListenerText(c.l), c.want);
    // Process bindings are built from these texts without parsing them
    // again: they must already be normalised.
    EXPECT_EQ(xnet::GetBindStr(ListenerText(c.l)), c.want);
  }
}

}  // namespace
}  // namespace tq::inventory

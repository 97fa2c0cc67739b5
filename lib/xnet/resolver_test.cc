/*
 * Exercises the resolvers against a loopback DNS server, hand-encoded DNS messages and fake
 * resolver slots. The message helpers build an answer byte by byte, so a case can hold records
 * that a regular server would not send. The switch tests replace the process-wide slots through
 * ScopedResolvers, and start the test binary again to see what a child takes from its environment.
 */
#include "lib/xnet/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/xnet/testing/fake_servers.h"
#include "lib/xnet/testing/proxies.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq::xnet {
namespace {

using ::testing::ElementsAre;
using tq::testing::TempDir;
using xnet::testing::FakeDnsServer;

std::vector<std::string> texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const IP& ip : ips) out.push_back(ip.String());
  return out;
}

TEST(BuiltinLookup, AsksTheNameServerDirectly) {
  FakeDnsServer dns({{"svc.tq-test", {ParseIP("10.9.8.7"), ParseIP("2001:db8::7")}}});
  TempDir dir;
  // An empty hosts file makes the lookup fall through to the fake server, whatever the machine's
  // own file lists.
  xnet::testing::WriteFile(dir.File("hosts"), "");
  BuiltinResolverConfig config{.nameservers = {dns.Addr()}, .hostsFile = dir.File("hosts")};

  auto found = BuiltinLookup("svc.tq-test", config);
  ASSERT_OK(found);
  EXPECT_THAT(texts(*found), ElementsAre("10.9.8.7", "2001:db8::7"));
  // Capitals and the final dot must not matter: the dot only marks the name as absolute, and the
  // fake server lowers the letters before searching its table.
  auto absolute = BuiltinLookup("SVC.tq-test.", config);
  ASSERT_OK(absolute);
  EXPECT_THAT(texts(*absolute), ElementsAre("10.9.8.7", "2001:db8::7"));
  // Two lookups with an A and an AAAA query each make four; the resolver may send more, so this is
  // a lower bound.
  EXPECT_GE(dns.Queries(), 4);

  EXPECT_ERROR(BuiltinLookup("nope.tq-test", config), "lookup nope.tq-test: no such host");
}

TEST(BuiltinLookup, HostsFileAndLiteralsNeedNoQuery) {
  FakeDnsServer dns({});
  TempDir dir;
  // Covers a comment line, a trailing comment, a second name on a line, one name on two lines and
  // a line without a valid address.
  xnet::testing::WriteFile(dir.File("hosts"),
                           "# local names\n10.1.1.1 db.local db # primary\n2001:db8::5\tdb.local\nbad-line\n");
  BuiltinResolverConfig config{.nameservers = {dns.Addr()}, .hostsFile = dir.File("hosts")};
  auto found = BuiltinLookup("DB.local", config);
  ASSERT_OK(found);
  EXPECT_THAT(texts(*found), ElementsAre("10.1.1.1", "2001:db8::5"));
  auto literal = BuiltinLookup("::ffff:10.2.2.2", config);
  ASSERT_OK(literal);
  EXPECT_THAT(texts(*literal), ElementsAre("10.2.2.2"));
  // Neither the hosts file match nor the literal may reach the name server.
  EXPECT_EQ(dns.Queries(), 0);
}

using Bytes = std::vector<std::uint8_t>;

// DNS integers travel high byte first: 0x8180 becomes 0x81, 0x80.
void appendBig16(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// A name server's answer to "svc.example": the header, the question, then
// `records` (already encoded) as the answer section.
Bytes answerMessage(const std::vector<Bytes>& records) {
  Bytes m;
  // Six 16-bit fields make the 12-byte header. The fourth is the answer count, taken from
  // `records` so that the parser finds as many as it is told to expect.
  for (unsigned field : {0x1234u, 0x8180u, 1u, static_cast<unsigned>(records.size()), 0u, 0u}) appendBig16(m, field);
  for (std::string_view label : {"svc", "example"}) {
    // Each label follows its length, 3 "svc" 7 "example", and a zero length ends the name.
    m.push_back(static_cast<std::uint8_t>(label.size()));
    for (char c : label) m.push_back(static_cast<std::uint8_t>(c));
  }
  m.push_back(0);
  appendBig16(m, 1);  // A
  appendBig16(m, 1);  // IN
  for (const Bytes& r : records)
    for (std::uint8_t b : r) m.push_back(b);
  return m;
}

// One record named by a pointer to the question's name.
Bytes record(unsigned type, const Bytes& data, unsigned cls = 1) {
  // The two top bits mark a compression pointer; the rest, 12, is the offset of the question's
  // name, right behind the header.
  Bytes r = {0xc0, 0x0c};
  appendBig16(r, type);
  appendBig16(r, cls);
  for (std::uint8_t b : {0, 0, 0, 60}) r.push_back(b);  // TTL
  // The length follows `data`, not the type, which lets a case build an A record of three bytes.
  appendBig16(r, static_cast<unsigned>(data.size()));
  for (std::uint8_t b : data) r.push_back(b);
  return r;
}

TEST(AppendAnswerAddresses, TakesTheAddressRecordsOfWellFormedAnswers) {
  const Bytes v4 = {10, 9, 8, 7};
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 8, 7};
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  // The message is 73 bytes: 29 of header and question, 16 for the A record and 28 for the AAAA
  // one. Dropping the last 3 cuts into the final address, and the intact A record must then be
  // left out too.
  const Bytes whole = answerMessage({record(1, v4), record(28, v6)});
  struct Case {
    const char* name;
    Bytes answer;
    std::vector<std::string> want;
  } cases[] = {
      {"A and AAAA", whole, {"10.9.8.7", "2001:db8::7"}},
      {"a mapped address is the IPv4 one, once",
       answerMessage({record(1, v4), record(28, mapped), record(28, v6)}),
       {"10.9.8.7", "2001:db8::7"}},
      {"other types, classes and lengths add nothing",
       answerMessage({record(5, {0xc0, 0x0c}), record(1, v4, 3), record(1, {10, 9, 8}), record(28, v4)}),
       {}},
      {"cut short", Bytes(whole.begin(), whole.end() - 3), {}},
      {"a header alone", Bytes(whole.begin(), whole.begin() + 12), {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message.
    SCOPED_TRACE(c.name);
    std::vector<IP> found;
    AppendAnswerAddresses(c.answer, found);
    EXPECT_EQ(texts(found), c.want);
  }
}

TEST(AppendAnswerAddresses, AddsOnlyAddressesNotYetHeld) {
  std::vector<IP> found = {ParseIP("::ffff:10.9.8.7"), IP::V4(192, 0, 2, 1)};
  AppendAnswerAddresses(answerMessage({record(1, {10, 9, 8, 7}), record(1, {10, 9, 8, 8})}), found);
  EXPECT_THAT(texts(found), ElementsAre("10.9.8.7", "192.0.2.1", "10.9.8.8"));
}

TEST(SystemLookup, Localhost) {
  auto found = SystemLookup("localhost");
  ASSERT_OK(found);
  // Contains rather than ElementsAre, as the system may list ::1 as well.
  EXPECT_THAT(texts(*found), ::testing::Contains("127.0.0.1"));
}

TEST(ResolverSwitch, ForcingTheBuiltinResolver) {
  Resolvers fake{
      .system = [](std::string_view host) -> core::Result<std::vector<IP>> {
        return core::Fail("lookup " + std::string(host) + ": Invalid value for ai_flags");
      },
      .builtin = [](std::string_view) -> core::Result<std::vector<IP>> { return std::vector<IP>{IP::V4(10, 0, 0, 9)}; },
  };
  // Must come before the variable is unset: the constructor saves its value, and the destructor
  // puts it back after ForceBuiltinResolver has set it.
  ScopedResolvers scoped(fake);
  ::unsetenv(kResolverEnv);
  EXPECT_FALSE(BuiltinResolverForced());
  // The system slot's error must come through unchanged, with no fallback to the built-in one.
  EXPECT_ERROR(LookupHost("api.example.com"), "lookup api.example.com: Invalid value for ai_flags");
  auto literal = LookupHost("10.0.0.1");  // literals never reach a resolver
  ASSERT_OK(literal);

  ForceBuiltinResolver();
  EXPECT_TRUE(BuiltinResolverForced());
  EXPECT_STREQ(std::getenv(kResolverEnv), "builtin");
  auto found = LookupHost("api.example.com");
  ASSERT_OK(found);
  EXPECT_THAT(texts(*found), ElementsAre("10.0.0.9"));
}

// Run in a child started with TQ_DNS_RESOLVER=builtin (below).
TEST(ResolverSwitch, DISABLED_ChildReportsForcedResolver) { EXPECT_TRUE(BuiltinResolverForced()); }

TEST(ResolverSwitch, ChildrenInheritTheSwitch) {
  // Any value but "builtin" leaves the flag off, so with "system" the child's expectation fails
  // and it exits with 1.
  for (auto [env, want] : {std::pair{"TQ_DNS_RESOLVER=builtin", 0}, std::pair{"TQ_DNS_RESOLVER=system", 1}}) {
    SCOPED_TRACE(env);
    // /proc/self/exe names the running test binary. The child test is disabled so that ordinary
    // runs skip it, hence the extra flag.
    auto r = tq::testing::RunProcess(
        tq::testing::ProcessSpec({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=ResolverSwitch.DISABLED_ChildReportsForcedResolver"},
                                 {env, "PATH=/usr/bin:/bin"}));
    EXPECT_EQ(r.status, want) << r.out << r.err;
  }
}

}  // namespace
}  // namespace tq::xnet

/*
 * Checks the text form of bindings, the lookup of a process's listeners in a table, and the
 * sharing of one dump between lookups. Texts go through ParseBindings and back through String, so
 * a case shows both what is accepted and the spelling it is normalised to. The listener tests do
 * not ask the kernel: tableOf builds tables by hand, and ListenerReuse is given a fake clock and a
 * dump function that counts its calls. Most tests walk a table of independent cases, but the steps
 * of the reuse test share one object and must run in order.
 */
#include "lib/inventory/bindings.h"

#include <sys/socket.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "lib/core/text.h"
#include "lib/xnet/addr.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace tq::inventory {
namespace {

TEST(ParseBindingsTest, TextFormsAndRejections) {
  // 100000 entries of 14 characters with 99999 commas between them, 1499999 bytes in all. The case
  // wants the same text back, so repeated entries must be kept, not merged.
  const std::string manyEntries = core::Join(std::vector<std::string>(100000, "127.0.0.1:3306"), ",");
  // A namespace name of 1048576 bytes, which must come back whole.
  const std::string longName(1 << 20, 'n');
  struct Case {
    std::string in;
    bool resolve;
    std::optional<std::string> want;  // String of the result; none for none
    // Cases without a namespace leave this out. It is compared only when the parse gives a result.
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
    // Some inputs are longer than a megabyte, so the trace and the failure message show 60
    // characters at most.
    SCOPED_TRACE(c.in.substr(0, 60) + (c.resolve ? " resolving" : ""));
    auto got = ParseBindings(c.in, c.resolve);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << String(got).substr(0, 60);
    // A disagreement about having a result is already reported above. Going on only when both
    // sides have one keeps the dereferences below valid.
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
  // Searched for, not expected at an index, because the number of addresses localhost expands to
  // depends on the machine.
  EXPECT_NE(std::find(binds->begin(), binds->end(), "127.0.0.1:5432"), binds->end());
  EXPECT_EQ(binds->back(), "[::1]:5432");

  EXPECT_EQ(sanitizedBinds({}, false), std::nullopt);
  EXPECT_EQ(sanitizedBinds({}, true), std::nullopt);
  // The same entry is accepted above with resolving; without it a host name does not normalise,
  // and the list is refused.
  EXPECT_EQ(sanitizedBinds({"localhost:5432"}, false), std::nullopt);
}

TEST(BindingsTest, TextOfNoneAndOfEntries) {
  EXPECT_EQ(String(std::nullopt), "");
  EXPECT_EQ(String(Bindings{{"127.0.0.1:3306", "[::1]:3306"}, ""}), "127.0.0.1:3306,[::1]:3306");
  EXPECT_EQ(String(Bindings{{"127.0.0.1:6379"}, "redis"}), "redis@(127.0.0.1:6379)");
}

// A table whose listeners have their inode as port.
platform::ListenerTable tableOf(std::initializer_list<std::uint64_t> inodes) {
  std::vector<platform::ListenerTable::Entry> entries;
  for (std::uint64_t inode : inodes) {
    platform::ListenerTable::Entry e;
    e.inode = inode;
    e.listener.family = AF_INET;
    // With the port equal to the inode, a test can tell from the returned listeners alone which
    // entries were picked.
    e.listener.port = static_cast<int>(inode);
    entries.push_back(e);
  }
  return platform::ListenerTable(std::move(entries));
}

// Owned takes the sorted socket inodes of a process and returns the listeners among them. The
// table is built out of order so that the order of the result means something: for {7, 12, 40,
// 1000} the ports must follow the inodes given, not the table's 40, 7, 1000, 12.
TEST(ListenerTableTest, ListenersAmongAProcesssSockets) {
  // In the kernel's order, not the inodes'.
  const platform::ListenerTable table = tableOf({40, 7, 1000, 12});
  struct Case {
    std::vector<std::uint64_t> inodes;  // sorted, as read from the descriptors
    // The inodes found in the table, as ports: {1, 12, 13, 2000} has only 12 in common with it.
    std::vector<int> ports;
  } cases[] = {
      {{}, {}},
      {{3, 5, 8}, {}},
      {{7, 12, 40, 1000}, {7, 12, 40, 1000}},
      {{1, 12, 13, 2000}, {12}},
      // A duplicated descriptor is the same listener.
      {{7, 7, 40}, {7, 40}},
  };
  for (const auto& c : cases) {
    // The first case has no inodes, so the first element is read only when there is one.
    SCOPED_TRACE(::testing::Message() << c.inodes.size() << " sockets, first " << (c.inodes.empty() ? 0 : c.inodes[0]));
    std::vector<int> ports;
    for (const auto& l : table.Owned(4321, c.inodes)) {
      // tableOf sets no pid, so this value must come from the argument of Owned.
      EXPECT_EQ(l.pid, 4321);
      ports.push_back(l.port);
    }
    EXPECT_EQ(ports, c.ports);
  }
  EXPECT_TRUE(table.Contains(1000));
  EXPECT_FALSE(table.Contains(999));
  EXPECT_EQ(table.Size(), 4u);
}

// With a window of one second, each step moves the clock, looks up once and checks the running
// count of dumps. The window excludes its end: 999 ms after the first dump its table is still
// handed out, while at 1000 ms a second dump is made.
TEST(ListenerReuseTest, LookupsWithinTheWindowShareOneDump) {
  using std::chrono::milliseconds;
  tq::testing::FakeClock clock;
  const core::TimePoint start = clock.Now();
  int dumps = 0;
  bool failing = false;
  // Each dump holds one socket, numbered after it.
  ListenerReuse reuse(clock, std::chrono::seconds(1), [&]() -> core::Result<platform::ListenerTable> {
    // Counted before the failure check, so a failed dump counts too: the step at 20 minutes brings
    // the total to 5.
    ++dumps;
    if (failing) return core::Fail("sock_diag socket: Protocol not supported");
    // The table's only inode is the number of the dump, so the Contains check below shows that an
    // answer comes from the latest dump and not from an older one.
    return tableOf({static_cast<std::uint64_t>(dumps)});
  });
  struct Step {
    const char* what;
    core::Duration at;  // since the start
    // What a dump would do if one were made. "failure reused" has false here and still wants an
    // error, which proves that the stored failure was handed out.
    bool dumpFails;
    bool answerFails;
    // The total since the start of the test, not the dumps of this step.
    int dumps;
    // Whether the answer comes from a dump made before this lookup. Not looked at when answerFails
    // is set.
    bool earlier;
  } steps[] = {
      {"first lookup", {}, false, false, 1, false},
      {"same instant", {}, false, false, 1, true},
      {"near the window's end", milliseconds(999), false, false, 1, true},
      {"window over", milliseconds(1000), false, false, 2, false},
      {"next round", std::chrono::minutes(10), false, false, 3, false},
      {"within its window", std::chrono::minutes(10) + milliseconds(300), false, false, 3, true},
      {"clock set back", std::chrono::minutes(5), false, false, 4, false},
      {"failed dump", std::chrono::minutes(20), true, true, 5, false},
      // The kernel is not asked again until the window is over.
      {"failure reused", std::chrono::minutes(20) + milliseconds(500), false, true, 5, false},
      {"after it", std::chrono::minutes(21), false, false, 6, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Set to an offset from the start because one step goes backwards, from 10 minutes and 300 ms
    // to 5 minutes. A time before the last dump counts as outside the window, so dump 4 is
    // expected there.
    clock.Set(start + s.at);
    failing = s.dumpFails;
    auto shared = reuse.Recent();
    EXPECT_EQ(dumps, s.dumps);
    if (s.answerFails) {
      EXPECT_ERROR(shared, "sock_diag socket: Protocol not supported");
      continue;
    }
    ASSERT_OK(shared);
    EXPECT_EQ(shared->earlier, s.earlier);
    EXPECT_TRUE(shared->table->Contains(static_cast<std::uint64_t>(dumps)));
  }

  // A new dump asked for within the window is what later lookups get.
  auto fresh = reuse.Fresh();
  ASSERT_OK(fresh);
  EXPECT_EQ(dumps, 7);
  auto shared = reuse.Recent();
  ASSERT_OK(shared);
  EXPECT_EQ(dumps, 7);
  EXPECT_TRUE(shared->earlier);
  // Compares pointers: both callers must hold the very same table, not an equal copy.
  EXPECT_EQ(shared->table, *fresh);
}

TEST(ListenerTextTest, Records) {
  auto record = [](int family, int port, std::initializer_list<int> bytes) {
    platform::Listener l;
    l.family = family;
    l.port = port;
    // Copies from the front and leaves the rest as it was, so {} stands for the all-zero address
    // "[::]". The copy has no bound of its own; the lists here have at most 16 bytes.
    std::copy(bytes.begin(), bytes.end(), l.address.begin());
    return l;
  };
  // The wanted texts also pin how IPv6 is shortened: 2001:db8:0:0:1:0:0:1 has two zero runs of
  // equal length, and the first becomes "::".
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

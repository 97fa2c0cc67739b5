/*
 * Checks release parsing, the per-platform answers drawn from a release, and the reading of
 * environment entries. The first two tests walk tables of release strings and name the string in
 * the trace, so a failing row can be told apart. SetRelease runs before the lock table is used,
 * and each row then takes and gives back the fork lock.
 */
#include "warden/provider/kernel/kernel.h"

#include <gtest/gtest.h>

#include "warden/provider/env/env.h"

namespace tq::warden::provider {
namespace {

using kernel::Version;

// Two numbers are kept, so 6.1.0 gives {6, 1}, and a trailing dot does no harm. An empty middle
// part, as in 1..2, spoils the whole, which then equals the zero Version.
TEST(KernelRelease, ParsesTheNumericPrefix) {
  struct Case {
    const char* release;
    Version want;
  } cases[] = {
      {"12.2-RELEASE-p4", {12, 2}}, {"8.0-RELEASE", {8}}, {"11.0", {11}}, {"0.0", {}}, {"6.1.0-28-amd64", {6, 1}},
      {"5.10.", {5, 10}},           {"RELEASE", {}},      {"1..2", {}},   {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(kernel::ParseRelease(c.release), c.want);
  }
}

TEST(KernelRelease, SupportAndForkLockPerPlatform) {
  struct Case {
    const char* release;
    const kernel::References* refs;
    bool supported, mutex;
  } cases[] = {
      {"8.0-RELEASE", &kernel::kFreeBSD, false, true}, {"8.1-STABLE", &kernel::kFreeBSD, true, true},
      {"7.4-RELEASE", &kernel::kFreeBSD, false, true}, {"8.2-RELEASE", &kernel::kFreeBSD, true, true},
      {"8.3-RELEASE", &kernel::kFreeBSD, true, false}, {"13.1-RELEASE", &kernel::kFreeBSD, true, false},
      {"abc", &kernel::kFreeBSD, false, true},         {"6.1.0-28-amd64", &kernel::kLinux, true, false},
      {"3.1.0", &kernel::kLinux, false, false},        {"2.6.26", &kernel::kLinux, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto s = kernel::SetRelease(c.release, *c.refs);
    EXPECT_EQ(s.supported, c.supported);
    EXPECT_EQ(s.forkLockIsMutex, c.mutex);
    auto k = kernel::Table::Default();
    k.ForkLock();
    k.ForkUnlock();
  }
}

TEST(Environ, ReadSkipsMalformedEntriesAndKeepsTheLastDuplicate) {
  auto e = env::Table::Default().Read({"A=1", "=x", "B", "A=2"});
  EXPECT_EQ(e->Entries(), std::vector<std::string>{"A=2"});
  e->SetMultiple({{"C", "3"}});
  EXPECT_EQ(e->Get("C"), "3");
  EXPECT_EQ(e->Get("missing"), "");
}

}  // namespace
}  // namespace tq::warden::provider

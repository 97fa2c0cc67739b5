/*
 * Checks the host identity, the privilege test and the interface list, partly on fixed values and
 * partly against what the system calls report on the machine running the tests. The expected
 * system and architecture are written out, so they hold only for an amd64 Linux build.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/inventory/inventory.h"

#include <algorithm>
#include "testing/matchers.h"

namespace tq::inventory {
namespace {

TEST(HostIdentityTest, Md5OfMachineIdentityElseHostName) {
  EXPECT_EQ(md5Helper(""), "d41d8cd98f00b204e9800998ecf8427e");
  OsHostInfo noIdentity{"linux", "amd64", "6.1.0", "db1", ""};
  EXPECT_EQ(noIdentity.GetUUID(), "d384a947daa080f392571d6b0039dd30");
  // The same host with a machine identity: the digest is now that of "abc", and "db1" no longer
  // counts.
  OsHostInfo withIdentity{"linux", "amd64", "6.1.0", "db1", "abc"};
  EXPECT_EQ(withIdentity.GetUUID(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HostIdentityTest, ThisMachine) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  char name[256] = {};
  // The call is offered one byte less than the buffer, so the zeroed last byte ends even a name
  // that fills the rest.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);

  auto info = GetOsHostInfo("");
  ASSERT_OK(info);
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->Architecture, "amd64");
  EXPECT_EQ(info->Version, u.release);
  EXPECT_EQ(info->Hostname, name);
  // No machine identity on Linux: cloned images share /etc/machine-id.
  EXPECT_EQ(info->Uuid, "");
  EXPECT_EQ(info->GetUUID(), md5Helper(name));

  auto forced = GetOsHostInfo("forced");
  ASSERT_OK(forced);
  EXPECT_EQ(forced->Hostname, "forced");
  EXPECT_EQ(forced->GetUUID(), "74309231297ea96e92fae6ac4f5d3c14");
}

TEST(PrivilegesTest, KindZeroAlwaysElseRoot) {
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  // Compared with geteuid so that the test passes both as root and as an ordinary user.
  EXPECT_EQ(CurrentProcessHasPrivileges(5), geteuid() == 0);
}

TEST(NetInterfacesTest, TheLoopbackWithItsAddressesAndFlags) {
  auto interfaces = NetInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().Message();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(), [](const NetInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_EQ(lo->flags, "up|loopback|running");
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), "127.0.0.1/8"), lo->addrs.end());
}

}  // namespace
}  // namespace tq::inventory

// Servers in other network namespaces (containers): their bindings are read
// in their own namespace and carry a label that tells them apart.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/inventory/bindings.h"
#include "lib/inventory/proc_linux.h"
#include "lib/inventory/test_support.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace tq::inventory {
namespace {

// Checks how the bindings of servers in other network namespaces are labelled, first on fixed
// cgroup texts, then on running listeners. The live tests start the listener through
// startContained, which returns once it has printed a line, and then look its bindings up by pid.
// The expected label is built separately, from the inode of the process's net namespace or from
// the name given to ip netns.
const std::string kListener = SYS_TEST_LISTENER;

TEST(ContainerIDTest, FromTheCgroupPathsOfTheUsualRuntimes) {
  // 64 hex digits, the length a container id must have: one digit fewer or more gives "". A match
  // is cut to its first 12, here 4f3c2b1a09f8.
  const std::string id = "4f3c2b1a09f8e7d6c5b4a3928170f6e5d4c3b2a1908f7e6d5c4b3a29180f7e6d";
  const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string host = "0::/user.slice/user-1000.slice/session-2.scope\n";
  struct Case {
    const char* what;
    // `own` can change the answer: an id that stands in both texts gives "", while an id nested
    // below the one in `own` is still reported.
    std::string cgroup, own, want;
  } cases[] = {
      {"docker, cgroup v1", "12:memory:/docker/" + id + "\n11:cpu,cpuacct:/docker/" + id + "\n", host,
       id.substr(0, 12)},
      {"docker under systemd", "0::/system.slice/docker-" + id + ".scope\n", host, id.substr(0, 12)},
      {"kubernetes with containerd",
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod0b6e.slice/cri-containerd-" + id + ".scope\n",
       host, id.substr(0, 12)},
      {"podman", "0::/machine.slice/libpod-" + id + ".scope/container\n", host, id.substr(0, 12)},
      // This program runs in a container itself: that one is not the server's.
      {"our own container", "0::/docker/" + id + "\n", "0::/docker/" + id + "\n", ""},
      {"nested in ours", "0::/docker/" + other + "/docker/" + id + "\n", "0::/docker/" + other + "\n",
       id.substr(0, 12)},
      {"a plain service", "0::/system.slice/postgresql.service\n", host, ""},
      {"63 digits", "0::/docker/" + id.substr(1) + "\n", host, ""},
      {"65 digits", "0::/docker/" + id + "a\n", host, ""},
      {"digits outside the path", "1:name=" + id + ":/\n", host, ""},
      {"not a cgroup text", "garbage\n\n::\n", host, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(procfs::ContainerID(c.cgroup, c.own), c.want);
  }
}

// A listener on loopback port 3306 in a network namespace of its own, as a
// server in a container listens.
struct Contained {
  // Empty when the listener could not be started or did not report its ports; `unsupported` then
  // holds the reason.
  std::optional<testing::Child> child;
  std::string unsupported;
};

// `through` runs the listener in a namespace (ip netns exec NAME); without
// it the listener makes a namespace of its own.
Contained startContained(std::vector<std::string> through) {
  std::vector<std::string> args = std::move(through);
  args.push_back(kListener);
  // This must be tested before the other arguments are added: size 1 means that `through` was
  // empty, while ip netns exec NAME gives 5.
  if (args.size() == 1) args.push_back("--netns");
  for (const char* a : {"--count", "1", "--port", "3306"}) args.push_back(a);
  auto child = testing::Child::Start(args[0], args);
  if (!child) return {std::nullopt, child.error().Message()};
  auto line = child->ReadLine();
  if (!line) return {std::nullopt, line.error().Message()};
  if (!line->starts_with("ports ")) return {std::nullopt, *line};
  return {std::move(*child), ""};
}

// "?" matches no label, so a failed stat shows up as a failed comparison.
std::string inodeLabel(int pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &st) != 0) return "?";
  return fmt::format("netns-{}", st.st_ino);
}

TEST(NetworkNamespaceTest, TwoServersOnOnePortInTwoNamespacesAreTwoHosts) {
  auto a = startContained({});
  if (!a.child) GTEST_SKIP() << "no network namespaces here: " << a.unsupported;
  auto b = startContained({});
  // The first listener has shown that namespaces work here, so a failure now is an error and no
  // reason to skip.
  ASSERT_TRUE(b.child) << b.unsupported;

  // Sorted in byte order: "1" comes before "[".
  const std::string entries = "127.0.0.1:3306,[::1]:3306";
  for (auto* server : {&a, &b}) {
    const int pid = server->child->Pid();
    auto bindings = LookupProcessBindings(pid, 0, "sys_test_listener", true);
    ASSERT_OK(bindings);
    EXPECT_EQ(String(*bindings), inodeLabel(pid) + "@(" + entries + ")");
    // The label is the namespace's: the same on every lookup.
    EXPECT_EQ(String(*LookupProcessBindings(pid, 0, "", true)), String(*bindings));
    // And it reads back.
    auto parsed = ParseBindings(String(*bindings), false);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, **bindings);
  }
  // Ports and addresses are equal, so only the label can differ.
  EXPECT_NE(String(*LookupProcessBindings(a.child->Pid(), 0, "", true)),
            String(*LookupProcessBindings(b.child->Pid(), 0, "", true)));
}

TEST(NetworkNamespaceTest, ANamedNamespaceIsCalledByItsName) {
  if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs root and ip (iproute2)";
  const std::string name = fmt::format("tq-ns-{}", ::getpid());
  auto added = tq::testing::RunProcess(tq::testing::ProcessSpec({"/usr/sbin/ip", "netns", "add", name}));
  if (added.status != 0) GTEST_SKIP() << "ip netns add is not permitted here: " << added.err;
  // Declared before the server, so it is destroyed after it; it also deletes the namespace when an
  // ASSERT returns early.
  struct Remove {
    const std::string& name;
    ~Remove() { (void)tq::testing::RunProcess(tq::testing::ProcessSpec({"/usr/sbin/ip", "netns", "delete", name})); }
  } remove{name};
  // A new namespace starts with lo down, and the listener needs its loopback addresses.
  auto up = tq::testing::RunProcess(tq::testing::ProcessSpec({"/usr/sbin/ip", "-n", name, "link", "set", "lo", "up"}));
  ASSERT_EQ(up.status, 0) << up.err;
  auto server = startContained({"/usr/sbin/ip", "netns", "exec", name});
  ASSERT_TRUE(server.child) << server.unsupported;
  // ip netns exec replaces itself with the command, so the child's pid is the listener's.
  auto bindings = LookupProcessBindings(server.child->Pid(), 0, "", true);
  ASSERT_OK(bindings);
  EXPECT_EQ(String(*bindings), name + "@(127.0.0.1:3306,[::1]:3306)");
}

}  // namespace
}  // namespace tq::inventory

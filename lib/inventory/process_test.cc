// Real processes: a started listener is found by name and reports exactly
// the addresses it bound; per-process facts of children we start.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/inventory/bindings.h"
#include "lib/inventory/inventory.h"
#include "lib/inventory/test_support.h"
#include "lib/log/log.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::inventory {
namespace {

using testing::Listening;
using testing::StartListener;
using tq::testing::TempDir;

const std::string kListener = SYS_TEST_LISTENER;

bool contains(const std::vector<int>& pids, int pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// The expected bindings of a listener child, in byte order.
Bindings expectedBindings(const Listening& l) {
  Bindings b;
  size_t half = l.ports.size() / 2;
  for (size_t i = 0; i < l.ports.size(); ++i) {
    b.Bind.push_back(i < half ? fmt::format("127.0.0.1:{}", l.ports[i]) : fmt::format("[::1]:{}", l.ports[i]));
  }
  std::sort(b.Bind.begin(), b.Bind.end());
  return b;
}

// A pid that names no process: pids stay below pid_max.
int missingPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int max = 0;
  in >> max;
  return max > 0 ? max : 1 << 22;
}

TEST(ProcessBindingsTest, ListenerIsFoundByNameWithExactlyItsBindings) {
  // Our own listener must not be attributed to the child.
  int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(own, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(own, 1), 0);

  auto l = StartListener(kListener, {kListener, "--count", "2", "--idle-sockets", "--pad", "3"});
  ASSERT_OK(l);
  ASSERT_EQ(l->ports.size(), 4u);
  const int pid = l->child.Pid();

  for (const std::string& name : {kListener, std::string("sys_test_listener")}) {
    SCOPED_TRACE(name);
    auto pids = FindProcesses(name);
    ASSERT_OK(pids);
    EXPECT_TRUE(contains(*pids, pid));
    EXPECT_FALSE(contains(*pids, getpid()));
  }

  auto sorted = LookupProcessBindings(pid, getpid(), "sys_test_listener", true);
  ASSERT_OK(sorted);
  ASSERT_TRUE(sorted->has_value());
  EXPECT_EQ(**sorted, expectedBindings(*l));

  auto unsorted = GetProcessBindings(pid, getpid(), "sys_test_listener", false);
  ASSERT_TRUE(unsorted.has_value());
  std::sort(unsorted->Bind.begin(), unsorted->Bind.end());
  EXPECT_EQ(*unsorted, expectedBindings(*l));
  close(own);
}

TEST(ProcessBindingsTest, LargeAndSparseDescriptorTables) {
  // Past 64 descriptors they are read by number; a gap in the numbers hands
  // over to the directory listing.
  for (const auto& args : {std::vector<std::string>{kListener, "--count", "40"},
                           std::vector<std::string>{kListener, "--count", "40", "--sparse"}}) {
    SCOPED_TRACE(args.back());
    auto l = StartListener(kListener, args);
    ASSERT_OK(l);
    auto bindings = LookupProcessBindings(l->child.Pid(), 0, "", true);
    ASSERT_OK(bindings);
    ASSERT_TRUE(bindings->has_value());
    EXPECT_EQ(**bindings, expectedBindings(*l));
  }
}

TEST(ProcessBindingsTest, LookupsWithinAWindowShareOneDump) {
  tq::testing::FakeClock clock;
  int dumps = 0;
  ListenerReuse reuse(clock, std::chrono::seconds(1), [&] {
    ++dumps;
    return DumpListeners();
  });
  std::vector<Listening> servers;
  for (const char* count : {"1", "2"}) {
    auto l = StartListener(kListener, {kListener, "--count", count, "--idle-sockets"});
    ASSERT_OK(l);
    servers.push_back(std::move(*l));
  }
  struct Step {
    const char* what;
    bool startServer;  // the next server starts now, after the last dump
    size_t server;
    core::Duration advance;
    int dumps;
  } steps[] = {
      {"a server", false, 0, {}, 1},
      {"another one", false, 1, {}, 1},
      {"the first one near the window's end", false, 0, std::chrono::milliseconds(999), 1},
      // None of its sockets is in the dump: it is looked up in a new one.
      {"a server started since the dump", true, 2, {}, 2},
      {"that one again", false, 2, {}, 2},
      {"another one again", false, 1, {}, 2},
      {"the window over", false, 1, std::chrono::seconds(1), 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.startServer) {
      auto l = StartListener(kListener, {kListener, "--count", "1"});
      ASSERT_OK(l);
      servers.push_back(std::move(*l));
    }
    clock.Advance(s.advance);
    const Listening& server = servers.at(s.server);
    auto bindings = LookupProcessBindings(server.child.Pid(), 0, "", true, &reuse);
    ASSERT_OK(bindings);
    ASSERT_TRUE(bindings->has_value());
    EXPECT_EQ(**bindings, expectedBindings(server));
    EXPECT_EQ(dumps, s.dumps);
  }
}

TEST(ProcessBindingsTest, ProcessWithoutListenersHasNone) {
  // Sockets that are not TCP listeners do not count.
  auto l = StartListener(kListener, {kListener, "--count", "0", "--idle-sockets"});
  ASSERT_OK(l);
  auto bindings = LookupProcessBindings(l->child.Pid(), 0, "", true);
  ASSERT_OK(bindings);
  EXPECT_FALSE(bindings->has_value()) << String(*bindings);
  EXPECT_EQ(String(GetProcessBindings(l->child.Pid(), 0, "", true)), "");
}

// Collects the log lines written while it exists, at `level`.
class CapturedLog {
 public:
  explicit CapturedLog(log::LogLevel level)
      : writer_(std::make_shared<Writer>()),
        previousLevel_(log::GetLevel()),
        previous_(log::SetDestination({writer_, false})) {
    log::SetLevel(level);
  }
  ~CapturedLog() {
    log::SetLevel(previousLevel_);
    log::SetDestination(previous_);
  }
  std::string Text() { return writer_->Text(); }

 private:
  class Writer : public log::Writer {
   public:
    core::Result<std::size_t> Write(std::string_view data) override {
      std::lock_guard lock(mu_);
      text_ += data;
      return data.size();
    }
    std::string Text() {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    std::mutex mu_;
    std::string text_;
  };

  std::shared_ptr<Writer> writer_;
  log::LogLevel previousLevel_;
  log::Destination previous_;
};

TEST(ProcessBindingsTest, DebugLineNamesAnUnnamedProcessQuestionMark) {
  auto l = StartListener(kListener, {kListener, "--count", "1"});
  ASSERT_OK(l);
  CapturedLog captured(log::LogLevel::Debug);
  auto bindings = LookupProcessBindings(l->child.Pid(), 7, "", true);
  ASSERT_OK(bindings);
  std::string text = captured.Text();
  for (const auto& entry : expectedBindings(*l).Bind) {
    std::string line = fmt::format("name ? pid {} ppid 7 binding {}", l->child.Pid(), entry);
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in:\n" << text;
  }
}

TEST(ProcessFactsTest, ParentArgumentsAndExecutable) {
  std::vector<std::string> args = {kListener, "--count", "0", "a b", "", "c"};
  auto l = StartListener(kListener, args);
  ASSERT_OK(l);
  const int pid = l->child.Pid();

  auto ppid = ParentPid(pid);
  ASSERT_OK(ppid);
  EXPECT_EQ(*ppid, getpid());
  auto ours = ParentPid(getpid());
  ASSERT_OK(ours);
  EXPECT_EQ(*ours, getppid());

  auto got = ProcessArgs(pid);
  ASSERT_OK(got);
  EXPECT_EQ(*got, args);

  auto exe = ExecutablePath(pid);
  ASSERT_OK(exe);
  EXPECT_EQ(*exe, std::filesystem::canonical(kListener).string());
}

// Runs `check` in a child that has given up root, so that our processes'
// executable paths are unreadable to it; its exit status is the result.
int asNobody(const std::function<int()>& check) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
    _exit(check());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FindProcessesTest, ByExecutableNameAndByTruncatedShortName) {
  TempDir dir;
  // 20 characters: the kernel keeps 15 of them as the short name.
  const std::string copy = dir.File("tq-sys-test-copy-20c");
  std::filesystem::copy_file(kListener, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  // Started through a link, the short name is the link's while the
  // executable path resolves to sys_test_listener.
  const std::string link = dir.File("tq-sys-test-symlink1");
  std::filesystem::create_symlink(kListener, link);

  auto viaCopy = StartListener(copy, {copy, "--count", "0"});
  ASSERT_OK(viaCopy);
  auto viaLink = StartListener(link, {link, "--count", "0"});
  ASSERT_OK(viaLink);
  const int copyPid = viaCopy->child.Pid(), linkPid = viaLink->child.Pid();

  struct Case {
    std::string name;
    int pid;
  } cases[] = {
      {copy, copyPid},      {"tq-sys-test-copy-20c", copyPid}, {"sys_test_listener", linkPid},
      {kListener, linkPid}, {"tq-sys-test-symlink1", linkPid}, {link, linkPid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pids = FindProcesses(c.name);
    ASSERT_OK(pids);
    EXPECT_TRUE(contains(*pids, c.pid));
  }
  auto none = FindProcesses("/usr/sbin/tq-no-such-program");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  if (geteuid() != 0) GTEST_SKIP() << "needs root to look at processes whose executable path is unreadable";
  // Without the rights to read the executable paths only the short names
  // are left, cut to 15 bytes by the kernel.
  int status = asNobody([&] {
    for (const auto& [name, pid] :
         {std::pair{link, linkPid}, std::pair{std::string("tq-sys-test-copy-20c"), copyPid}}) {
      auto pids = FindProcesses(name);
      if (!pids || !contains(*pids, pid)) return 1;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(ProcessFactsTest, ParentOfAProcessWhoseNameHasParentheses) {
  TempDir dir;
  // A parser splitting /proc/<pid>/stat at the first ")" reads state R and
  // parent 1 from this name.
  const std::string awkward = dir.File("x) R 1 (y");
  std::filesystem::create_symlink(kListener, awkward);
  auto l = StartListener(awkward, {awkward, "--count", "0"});
  ASSERT_OK(l);
  auto ppid = ParentPid(l->child.Pid());
  ASSERT_OK(ppid);
  EXPECT_EQ(*ppid, getpid());
}

TEST(ProcessFactsTest, DeletedExecutableKeepsItsPath) {
  TempDir dir;
  const std::string copy = dir.File("copied-listener");
  std::filesystem::copy_file(kListener, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto l = StartListener(copy, {copy, "--count", "0"});
  ASSERT_OK(l);
  std::filesystem::remove(copy);

  auto exe = ExecutablePath(l->child.Pid());
  ASSERT_OK(exe);
  EXPECT_EQ(*exe, std::filesystem::canonical(dir.File(".")).string() + "/copied-listener");
}

TEST(ProcessFactsTest, ProcessesThatDoNotExist) {
  auto l = StartListener(kListener, {kListener, "--count", "1"});
  ASSERT_OK(l);
  const int reaped = l->child.Pid();
  l->child.Stop();

  for (int pid : {missingPid(), reaped}) {
    SCOPED_TRACE(pid);
    auto exe = ExecutablePath(pid);
    ASSERT_FALSE(exe.has_value());
    EXPECT_TRUE(exe.error().Is(ErrSysctlNoEntry));
    EXPECT_EQ(exe.error().Message(), "C.sysctl(prep): no such file or directory");
    auto args = ProcessArgs(pid);
    ASSERT_FALSE(args.has_value());
    EXPECT_TRUE(args.error().Is(ErrSysctlNoEntry));
    auto ppid = ParentPid(pid);
    ASSERT_FALSE(ppid.has_value());
    EXPECT_TRUE(ppid.error().Is(ErrSysctlNoEntry));
    auto bindings = LookupProcessBindings(pid, 0, "gone", true);
    ASSERT_FALSE(bindings.has_value());
    EXPECT_TRUE(bindings.error().Is(ErrSysctlNoEntry));
    // Discovery's form logs the failure and answers none.
    CapturedLog captured(log::LogLevel::Info);
    EXPECT_EQ(GetProcessBindings(pid, 0, "gone", true), std::nullopt);
    EXPECT_NE(captured.Text().find(fmt::format(
                  "[WARN] pid[{}] problem detecting ports being listened on: err C.sysctl(prep): no such file or "
                  "directory (pid {})",
                  getpid(), pid)),
              std::string::npos)
        << captured.Text();
  }
}

TEST(ProcessFactsTest, KernelThreadHasNoExecutablePath) {
  std::ifstream in("/proc/2/comm");
  std::string comm;
  if (!std::getline(in, comm) || comm != "kthreadd") GTEST_SKIP() << "pid 2 is not kthreadd here";
  auto exe = ExecutablePath(2);
  ASSERT_FALSE(exe.has_value());
  EXPECT_TRUE(exe.error().Is(ErrSysctlNoEntry));
}

// What an unprivileged caller gets for a process of another user: a clean
// error, not a crash and not "no such entry".
TEST(ProcessFactsTest, DescriptorsOfAnotherUserAreAnError) {
  if (geteuid() != 0) {
    auto bindings = LookupProcessBindings(1, 0, "init", true);
    ASSERT_FALSE(bindings.has_value());
    EXPECT_FALSE(bindings.error().Is(ErrSysctlNoEntry));
    EXPECT_NE(bindings.error().Message().find("Permission denied"), std::string::npos) << bindings.error().Message();
    return;
  }
  // As root: a child that gives up root asks about us.
  const pid_t parent = getpid();
  int status = asNobody([&] {
    auto bindings = LookupProcessBindings(parent, 0, "sys_test", true);
    if (bindings.has_value()) return 11;
    if (bindings.error().Is(ErrSysctlNoEntry)) return 12;
    if (bindings.error().Message() != fmt::format("/proc/{}/fd: Permission denied", parent)) return 13;
    auto exe = ExecutablePath(parent);
    if (exe.has_value() || exe.error().Is(ErrSysctlNoEntry)) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0) << "100 setuid failed, 11 no error, 12 wrong kind, 13 wrong text, 14 exe";
}

}  // namespace
}  // namespace tq::inventory

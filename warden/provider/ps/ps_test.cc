/*
 * Exercises the process table against real children and against inventories whose single slots are
 * replaced to stage special cases. A fixture owns a scratch directory and the started processes,
 * and kills and reaps them at the end. Tests that change a file, kernel or inventory slot build a
 * new Table afterwards, since a table keeps its own copies. Code that replaces or detaches the
 * process runs in a child or with faked daemon operations, and its result comes back as an exit
 * status or an exception.
 */
#include "warden/provider/ps/ps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/core/text.h"
#include "lib/daemon/handover.h"
#include "lib/daemon/ops.h"
#include "lib/inventory/inventory.h"
#include "lib/log/capture.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "warden/provider/kernel/kernel.h"

namespace tq::warden::provider::ps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything `fd` delivers until its writers are gone, or what came within
// `limit`.
std::string readToEnd(int fd, std::chrono::milliseconds limit = 5s) {
  // Waits in slices of 50 ms so that the deadline is looked at between them; a timeout or an
  // interrupted poll just goes round again. A hang-up without data also wakes poll, and the read
  // then returns 0 and ends the loop.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

class PsTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("tq-ps-test-" + std::to_string(::getpid()));
  std::vector<ProcessPtr> started;
  file::Table files = file::Table::Default();
  // Declared after files, from which it is initialised. start() uses whatever table is here at the
  // time, so a test that assigns a new one must do so before it starts a process that is to use
  // it.
  Table ps = Table::Default(files);

  void SetUp() override { fs::create_directories(dir); }
  // Repeating Kill and Wait on a process the test has already reaped does no harm: Kill gives
  // ErrProcessDone and Wait its stored answer. Waiting after the kill leaves no zombie, and the
  // directory goes last because programs may still run from it.
  void TearDown() override {
    // Only what this test started, by its pid.
    for (auto& p : started) {
      (void)p->Kill(SIGKILL);
      (void)p->Wait();
    }
    fs::remove_all(dir);
  }

  // Gives null on failure, which the caller has to check: ASSERT macros return nothing and cannot
  // be used in a function with a result.
  ProcessPtr start(const std::string& path, const std::vector<std::string>& args, ProcAttr attr = {}) {
    auto p = ps.StartProcess(path, args, attr);
    EXPECT_OK(p);
    if (!p) return nullptr;
    started.push_back(*p);
    return *p;
  }

  // A copy of sleep under a name no other process on the machine has.
  std::string sleeper(const std::string& name) {
    fs::path copy = dir / (name + "-" + std::to_string(::getpid()));
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms(0755));
    return copy.string();
  }
};

TEST_F(PsTest, StartProcessGivesTheChildExactlyItsDescriptorsDirectoryAndEnvironment) {
  auto pipe = files.Pipe();
  ASSERT_OK(pipe);
  auto [readEnd, writeEnd] = *pipe;
  std::string fd3Path = (dir / "fd3").string();
  auto fd3 = files.Open(fd3Path, O_WRONLY | O_CREAT, 0600, 0);
  ASSERT_OK(fd3);
  fs::create_directories(dir / "work");

  int locks = 0, unlocks = 0;
  auto counting = kernel::Table::Default();
  counting.ForkLock = [&] { ++locks; };
  counting.ForkUnlock = [&] { ++unlocks; };
  ps = Table::Default(files, counting);
  log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));

  // The loop tries descriptors 0 to 63 of the shell itself with the built-in test, so no further
  // process adds its own. With sh -c, the first argument after the script becomes $0 and the next
  // $1, hence "zero first" in the output.
  const std::string script =
      "fds=''; i=0; while [ $i -lt 64 ]; do [ -e /proc/$$/fd/$i ] && fds=\"$fds $i\"; i=$((i+1)); done; "
      "echo \"fds:$fds\"; echo \"dir:$(pwd)\"; echo \"env:$TQ_PS_TEST:${HOME-unset}\"; echo \"args:$0 $1\"; "
      "echo written >&3";
  ProcAttr attr;
  attr.Dir = (dir / "work").string();
  attr.Env = env::Table::Default().Read({"TQ_PS_TEST=yes", "PATH=/usr/bin:/bin"});
  // Entry 0 is null and stays closed, 1 and 2 share the pipe and 3 is the file, which gives "fds:
  // 1 2 3".
  attr.Files = {nullptr, writeEnd, writeEnd, *fd3};
  auto p = start("/bin/sh", {"sh", "-c", script, "zero", "first"}, attr);
  ASSERT_TRUE(p);
  // Our copy of the write end has to go, or the pipe would not reach its end when the child exits
  // and readToEnd would run to its limit.
  ASSERT_OK(writeEnd->Close());

  EXPECT_EQ(readToEnd(readEnd->OsFile()), "fds: 1 2 3\ndir:" + attr.Dir + "\nenv:yes:unset\nargs:zero first\n");
  auto state = p->Wait();
  ASSERT_OK(state);
  EXPECT_EQ((*state)->String(), "exit status 0");
  std::ifstream written(fd3Path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written\n");

  EXPECT_EQ(p->Name(), "/bin/sh");
  EXPECT_EQ(p->BaseName(), "sh");
  EXPECT_EQ(p->Args(), (std::vector<std::string>{"sh", "-c", script, "zero", "first"}));
  EXPECT_EQ(p->PPid(), ::getpid());
  EXPECT_EQ(p->String(), "sh:" + std::to_string(p->Pid()));
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(unlocks, 1);
  EXPECT_NE(capture.Text().find("startProcess /bin/sh argv=[sh -c fds=''"), std::string::npos) << capture.Text();
  EXPECT_NE(capture.Text().find(" zero first] dir=" + attr.Dir + "\n"), std::string::npos) << capture.Text();
}

TEST_F(PsTest, StartProcessFailureNamesThePath) {
  auto p = ps.StartProcess((dir / "missing").string(), {"missing"}, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Errno(), ENOENT);
  EXPECT_EQ(p.error().Message().rfind((dir / "missing").string() + ": ", 0), 0u) << p.error().Message();
}

TEST_F(PsTest, WaitReportsHowTheProcessEnded) {
  // In the last two rows the shell signals itself, $$ being its own pid; it then ends without an
  // exit status, so both flags are false.
  struct Case {
    const char* script;
    const char* text;
    bool exited, success;
  } cases[] = {
      {"exit 0", "exit status 0", true, true},
      {"exit 3", "exit status 3", true, false},
      {"kill -KILL $$", "signal: killed", false, false},
      {"kill -USR1 $$", "signal: user defined signal 1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = start("/bin/sh", {"sh", "-c", c.script});
    ASSERT_TRUE(p);
    auto state = p->Wait();
    ASSERT_OK(state);
    EXPECT_EQ((*state)->String(), c.text);
    EXPECT_EQ((*state)->Exited(), c.exited);
    EXPECT_EQ((*state)->Success(), c.success);
  }
}

TEST_F(PsTest, KillThenWaitAndTheCachedAnswer) {
  auto p = start("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsAlive());
  ASSERT_OK(p->Kill(SIGTERM));
  auto first = p->Wait();
  ASSERT_OK(first);
  EXPECT_EQ((*first)->String(), "signal: terminated");
  EXPECT_TRUE(WIFSIGNALED((*first)->Sys()));

  auto again = p->Wait();
  ASSERT_OK(again);
  // Compares the shared pointers, not the text: the second call hands out the very state object of
  // the first.
  EXPECT_EQ(*again, *first);
  // Reaped: the pid is no longer ours to signal.
  EXPECT_FALSE(p->IsAlive());
  auto kill = p->Kill(SIGTERM);
  ASSERT_FALSE(kill);
  EXPECT_TRUE(kill.error().Is(ErrProcessDone));
}

TEST_F(PsTest, ConcurrentWaitsShareOnePlatformWait) {
  auto pipe = files.Pipe();
  ASSERT_OK(pipe);
  auto [readEnd, writeEnd] = *pipe;
  // The pipe is the child's standard input, and the child blocks on it until a line comes, so it
  // is still running while the waiters are created.
  auto p = start("/bin/sh", {"sh", "-c", "read line; exit 5"}, {{}, nullptr, {readEnd}});
  ASSERT_TRUE(p);
  ASSERT_OK(readEnd->Close());

  // A second platform wait would fail with ECHILD; every caller must see
  // the one exit status.
  constexpr int kWaiters = 8;
  std::vector<core::Result<ProcessStatePtr>> results(kWaiters);
  {
    // The jthreads join at the end of this block, so results is complete when it is read below.
    // The write has to stay inside the block: after it, the joins would wait for a child that
    // still waits for its line.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&, i] { results[i] = p->Wait(); });
    EXPECT_OK(writeEnd->Write("go\n", 3));
  }
  for (const auto& r : results) {
    ASSERT_OK(r);
    EXPECT_EQ((*r)->String(), "exit status 5");
    EXPECT_EQ(*r, *results[0]);
  }
}

TEST_F(PsTest, FindProcessReadsTheKernelsRecord) {
  auto self = ps.FindProcess(ps.Getpid());
  ASSERT_OK(self);
  EXPECT_EQ((*self)->Name(), selfExe());
  EXPECT_EQ((*self)->PPid(), ps.Getppid());
  auto args = inventory::ProcessArgs(::getpid());
  ASSERT_OK(args);
  EXPECT_EQ((*self)->Args(), *args);

  // Far above 4194304, the highest pid limit Linux allows, so no process can have it.
  auto gone = ps.FindProcess(0x3ffffff0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(inventory::ErrSysctlNoEntry));
}

TEST_F(PsTest, WaitingOnAProcessThatIsNotOurChildFails) {
  auto parent = ps.FindProcess(ps.Getppid());
  if (!parent) GTEST_SKIP() << "parent process not readable: " << parent.error().Message();
  // The second round gets the stored failure, not a new platform wait.
  for (int i = 0; i < 2; ++i) {
    auto state = (*parent)->Wait();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().Errno(), ECHILD);
  }
  // A failed wait must not mark the process as reaped.
  EXPECT_TRUE((*parent)->IsAlive());
}

TEST_F(PsTest, FindProcsByNameComparesBaseNamesOrFullPaths) {
  std::string a = sleeper("tq-ps-a"), b = sleeper("tq-ps-b");
  // The expected lists below count on the process table showing the processes in the order they
  // are started here.
  auto pa = start(a, {"sleeper-a", "30"});
  auto pb = start(b, {"sleeper-b", "30"});
  // Started through a link, as Debian starts redis-server (a link to
  // redis-check-rdb): the kernel's short name is the link's, the path the
  // target's.
  const std::string link = (dir / ("tq-ps-l-" + std::to_string(::getpid()))).string();
  fs::create_symlink(a, link);
  auto pl = start(link, {"sleeper-l", "30"});
  ASSERT_TRUE(pa && pb && pl);
  std::string aBase = fs::path(a).filename(), bBase = fs::path(b).filename(), linkBase = fs::path(link).filename();

  // The link's base name finds pl through the short name, but its full path finds nothing, as the
  // recorded path is a. Where link and target are both asked for, pl belongs to the first name
  // that matched and is not listed again. A full path under kind 0 and a base name under kind 2
  // match nothing.
  struct Case {
    int kind;
    std::vector<std::string> names;
    std::vector<int> pids;
    std::vector<std::string> paths;
  } cases[] = {
      {0, {aBase}, {pa->Pid(), pl->Pid()}, {a, a}},
      {1, {bBase, aBase}, {pb->Pid(), pa->Pid(), pl->Pid()}, {b, a, a}},
      {0, {linkBase}, {pl->Pid()}, {a}},
      {0, {linkBase, aBase}, {pl->Pid(), pa->Pid()}, {a, a}},
      {2, {link}, {}, {}},
      {2, {a}, {pa->Pid(), pl->Pid()}, {a, a}},
      {3, {a, b}, {pa->Pid(), pl->Pid(), pb->Pid()}, {a, a, b}},
      {2, {aBase}, {}, {}},
      {0, {a}, {}, {}},
      {0, {"tq-ps-nothing-runs-this"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " " << c.names[0]);
    auto found = ps.FindProcsByName(c.kind, c.names);
    std::vector<int> pids;
    std::vector<std::string> paths;
    for (const auto& p : found) {
      pids.push_back(p->Pid());
      paths.push_back(p->Name());
    }
    EXPECT_EQ(pids, c.pids);
    EXPECT_EQ(paths, c.paths);
  }
  auto found = ps.FindProcsByName(0, {bBase});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->Args(), (std::vector<std::string>{"sleeper-b", "30"}));
  EXPECT_EQ(found[0]->PPid(), ::getpid());
}

TEST_F(PsTest, FindProcsByNameFallsBackToTheSearchedNameWithoutAKernelPath) {
  const int self = ::getpid();
  auto inv = Inventory::Default();
  // This flag and pathError are captured by reference, so the cases can change the inventory's
  // answers after the table has been built.
  bool unlistable = false;
  // Ourselves under the short name "mysqld", without a readable executable.
  inv.ScanNames = [self, &unlistable]() -> core::Result<std::vector<inventory::ProcessNames>> {
    if (unlistable) return core::Fail("/proc: Permission denied");
    return std::vector<inventory::ProcessNames>{{self, "", "mysqld"}};
  };
  core::Error pathError = inventory::ErrSysctlNoEntry;
  inv.ExecutablePath = [&](int) -> core::Result<std::string> { return core::Fail(pathError); };
  ps = Table::Default(files, kernel::Table::Default(), inv);

  // The name alone is accepted just when kind has the fallback bit and the error is
  // ErrSysctlNoEntry. So 3 and 1 find the process under the searched name, 2 and 0 do not, and
  // even with the bit set a denied permission rules it out.
  struct Case {
    int kind;
    std::vector<std::string> names;
    core::Error pathError;
    std::vector<std::string> want;
  } cases[] = {
      {3, {"/usr/sbin/mysqld"}, inventory::ErrSysctlNoEntry, {"/usr/sbin/mysqld"}},
      {1, {"mysqld"}, inventory::ErrSysctlNoEntry, {"mysqld"}},
      {2, {"/usr/sbin/mysqld"}, inventory::ErrSysctlNoEntry, {}},
      {0, {"mysqld"}, inventory::ErrSysctlNoEntry, {}},
      {3, {"/usr/sbin/mysqld"}, core::Error("/proc/1/exe: Permission denied", EACCES), {}},
  };
  log::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " " << c.names.back());
    pathError = c.pathError;
    std::vector<std::string> names;
    for (const auto& p : ps.FindProcsByName(c.kind, c.names)) {
      names.push_back(p->Name());
      EXPECT_EQ(p->Pid(), self);
    }
    EXPECT_EQ(names, c.want);
  }
  unlistable = true;
  EXPECT_TRUE(ps.FindProcsByName(1, {"mysqld"}).empty());
  EXPECT_NE(capture.Text().find("unable to list processes named mysqld: /proc: Permission denied"), std::string::npos);
}

TEST_F(PsTest, LookupsByNameWithinAWindowShareOneScan) {
  int scans = 0;
  auto inv = Inventory::Default();
  inv.ScanNames = [&]() -> core::Result<std::vector<inventory::ProcessNames>> {
    ++scans;
    return std::vector<inventory::ProcessNames>{{::getpid(), "tq-ps-scan", "tq-ps-scan"}};
  };
  inv.ExecutablePath = [](int) -> core::Result<std::string> { return std::string("/opt/tq-ps-scan"); };
  tq::testing::FakeClock clock;
  // The wrapper takes ScanNames as it is at this call, so the counting scan has to be in place
  // first.
  ps = Table::Default(files, kernel::Table::Default(), inv.WithScanReuse(clock, std::chrono::seconds(1)));
  // The first scan runs at 0 ms and still serves at 999 ms; at 1000 ms the window is over and a
  // second one runs. Ten minutes later comes the third, which the last step, with no time passed,
  // uses again.
  struct Step {
    core::Duration advance;
    int scans;
  } steps[] = {{core::Duration::zero(), 1},
               {std::chrono::milliseconds(999), 1},
               {std::chrono::milliseconds(1), 2},
               {std::chrono::minutes(10), 3},
               {core::Duration::zero(), 3}};
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(ps.FindProcsByName(0, {"tq-ps-scan", "other"}).size(), 1u);
    EXPECT_EQ(scans, s.scans);
  }
}

// A socket of this process listening on a loopback port; its port, or 0.
int listenOnLoopback(std::vector<int>& fds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  fds.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, which lets the system choose a free one; getsockname then writes the
  // chosen port into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

TEST_F(PsTest, BindingsLookupsWithinAWindowShareOneDump) {
  int dumps = 0;
  auto inv = Inventory::Default();
  inv.DumpListeners = [&] {
    ++dumps;
    return inventory::DumpListeners();
  };
  tq::testing::FakeClock clock;
  ps = Table::Default(files, kernel::Table::Default(), inv.WithListenerReuse(clock, std::chrono::seconds(1)));
  auto self = ps.FindProcess(::getpid());
  ASSERT_OK(self);
  std::vector<int> fds;
  std::vector<std::string> binds;  // in the order opened
  auto listen = [&] {
    const int port = listenOnLoopback(fds);
    binds.push_back(fmt::format("127.0.0.1:{}", port));
    return port != 0;
  };
  ASSERT_TRUE(listen());
  // At 0 ms and 999 ms one dump serves both lookups. The second listener is opened at 999 ms and
  // stays unseen until the advance to 1000 ms ends the window and a second dump shows both.
  struct Step {
    const char* what;
    core::Duration advance;
    bool listenAgain;  // this process opens one more listener first
    int dumps;
    size_t found;  // of its listeners
  } steps[] = {
      {"first lookup", {}, false, 1, 1},
      {"within the window", 999ms, false, 1, 1},
      // It was found listening already: what it added since shows in the
      // next window.
      {"one more listener", {}, true, 1, 1},
      {"the window over", 1ms, false, 2, 2},
      {"next round", 10min, false, 3, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.listenAgain) {
      ASSERT_TRUE(listen());
    }
    clock.Advance(s.advance);
    std::vector<std::string> want(binds.begin(), binds.begin() + static_cast<long>(s.found));
    std::sort(want.begin(), want.end());
    EXPECT_EQ((*self)->TCPBindings(0, true), core::Join(want, ","));
    EXPECT_EQ(dumps, s.dumps);
  }
  for (int fd : fds) ::close(fd);
}

TEST_F(PsTest, SumCachesTheLastDigestPerHashKind) {
  std::string exe = sleeper("tq-ps-sum");
  int reads = 0;
  bool failNext = false;
  // Copied before the slot is replaced; calling files.Sum from inside its own replacement would
  // recurse without end.
  auto realSum = files.Sum;
  files.Sum = [&](const std::string& path, digest::Hash& hash) -> core::Result<digest::Bytes> {
    ++reads;
    if (failNext) {
      failNext = false;
      return core::Fail("read failed");
    }
    return realSum(path, hash);
  };
  ps = Table::Default(files);
  auto p = start(exe, {"sleeper", "30"});
  ASSERT_TRUE(p);

  auto want = [&](digest::HashPtr h) { return *realSum(exe, *h); };
  const digest::Bytes sha = want(digest::NewSHA256()), md5 = want(digest::NewMD5());

  // A repeated kind costs no read; a change of kind costs one, as a single digest is kept. The
  // failing md5 is read 4, and it also throws away the sha256 digest, so the next sha256 is read 5
  // and not an answer from the cache.
  struct Step {
    const char* kind;
    bool fail;
    int reads;
  } steps[] = {
      {"sha256", false, 1}, {"sha256", false, 1}, {"md5", false, 2},    {"md5", false, 2},
      {"sha256", false, 3}, {"md5", true, 4},     {"sha256", false, 5}, {"sha256", false, 5},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << n++ << " " << s.kind);
    failNext = s.fail;
    auto hash = digest::NewByKind(s.kind);
    hash->Update("stale bytes");  // Sum must reset the hash it is given
    auto sum = p->Sum(*hash);
    if (s.fail) {
      EXPECT_FALSE(sum);
    } else {
      ASSERT_OK(sum);
      EXPECT_EQ(*sum, std::string(s.kind) == "md5" ? md5 : sha);
    }
    EXPECT_EQ(reads, s.reads);
  }

  ASSERT_OK(p->Kill(SIGKILL));
  ASSERT_OK(p->Wait());
  // The digest cached last is sha256, so asking for md5 forces a fresh read. With the process
  // reaped, /proc has no entry for it and the kernel's path lookup fails as well, so the message
  // names both.
  auto gone = p->Sum(*digest::NewMD5());
  std::string proc = "/proc/" + std::to_string(p->Pid()) + "/exe";
  EXPECT_ERROR(gone,
               "\"" + proc + "\" not found and sysctlProcPath failed with " + inventory::ErrSysctlNoEntry.Message());
}

TEST_F(PsTest, TCPBindingsAsksTheTablesLookup) {
  struct Call {
    int pid, ppid;
    std::string name;
    bool sort;
  };
  std::vector<Call> calls;
  // The lookup captures this by reference, so each change below alters what the next call sees.
  std::optional<inventory::Bindings> answer = inventory::Bindings{{"127.0.0.1:3306", "[::1]:3306"}, ""};
  const Table direct = ps;
  ps = Table::Default(files, kernel::Table::Default(),
                      Inventory::Default().WithBindings([&](int pid, int ppid, const std::string& name, bool sort) {
                        calls.push_back({pid, ppid, name, sort});
                        return answer;
                      }));
  std::string exe = sleeper("tq-ps-db");
  auto p = start(exe, {"db", "30"});
  ASSERT_TRUE(p);

  EXPECT_EQ(p->TCPBindings(0, true), "127.0.0.1:3306,[::1]:3306");
  answer->Namespace = "netns1";
  EXPECT_EQ(p->TCPBindings(99, false), "netns1@(127.0.0.1:3306,[::1]:3306)");
  answer.reset();
  EXPECT_EQ(p->TCPBindings(0, false), "");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].pid, p->Pid());
  EXPECT_EQ(calls[0].ppid, ::getpid());
  EXPECT_EQ(calls[0].name, fs::path(exe).filename().string());
  EXPECT_TRUE(calls[0].sort);
  EXPECT_FALSE(calls[1].sort);

  // The direct lookup of the default table: a sleeper listens nowhere.
  auto same = direct.FindProcess(p->Pid());
  ASSERT_OK(same);
  EXPECT_EQ((*same)->TCPBindings(0, true), "");
  // Still three: the direct table did not go through the recording lookup.
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(PsTest, ServersInContainersAreSeenOnlyWhenAskedFor) {
  inventory::Bindings answer{{"127.0.0.1:3306"}, ""};
  auto lookup = Inventory::Default().WithBindings(
      [&](int, int, const std::string&, bool) { return std::optional<inventory::Bindings>(answer); });
  std::string exe = sleeper("tq-ps-ct");
  auto p = start(exe, {"db", "30"});
  ASSERT_TRUE(p);
  // The filter drops the answer in one row only, the one with containers off and a label present.
  struct Case {
    bool containers;
    std::string label, want;
  } cases[] = {
      {true, "", "127.0.0.1:3306"},
      {true, "4f3c2b1a09f8", "4f3c2b1a09f8@(127.0.0.1:3306)"},
      {false, "", "127.0.0.1:3306"},
      {false, "4f3c2b1a09f8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.containers << " " << c.label);
    answer.Namespace = c.label;
    Table table = Table::Default(files, kernel::Table::Default(), lookup.WithContainers(c.containers));
    auto found = table.FindProcess(p->Pid());
    ASSERT_OK(found);
    EXPECT_EQ((*found)->TCPBindings(0, true), c.want);
  }
}

// Exec replaces the process, so it runs in a child of the test.
TEST(PsExec, KeptDescriptorsSurviveTheNewImage) {
  // This style runs the test binary again for each death test, so the child does not inherit the
  // state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<int> keep) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Descriptor 50 is a number the script can name. dup3 sets close-on-exec on it, which dup2
    // would not, so it survives the exec only if keep lists it. Status 3 marks a failed setup and
    // 4 an exec that came back.
    if (fd < 0 || ::dup3(fd, 50, O_CLOEXEC) != 50) std::_Exit(3);
    auto failed =
        Table::Default().Exec("/bin/sh", {"sh", "-c", "[ -e /proc/$$/fd/50 ] && exit 7; exit 8"}, {"PATH=/bin"}, keep);
    std::fprintf(stderr, "exec failed: %s\n", failed.error().Message().c_str());
    std::_Exit(4);
  };
  EXPECT_EXIT(run({50}), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(run({}), ::testing::ExitedWithCode(8), "");
  // 987654 is not open, so clearing its flags fails and the fatal log line ends the program with
  // status 1 before the exec.
  EXPECT_EXIT(run({987654}), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] unable to set flags \\(0\\) for descriptor 987654: Bad file descriptor");
}

TEST(PsExec, AFailedExecMakesTheDescriptorsCloseOnExecAgain) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto failed = Table::Default().Exec("/nonexistent/tq-warden", {"tq-warden"}, {}, {fd});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Errno(), ENOENT);
  // Exec cleared the flag before trying, so seeing it set shows that the failure path put it back.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  ::close(fd);
}

// Thrown by the faked Exit, which hands control back to the test where the real one would end the
// test program.
struct ExitCalled {
  int status;
};

class PsDaemonTest : public PsTest {
 protected:
  // The faked calls read and write this map instead of the real environment, so a test can set up
  // the stage variables and inspect them afterwards.
  std::map<std::string, std::string> env;

  daemon::DaemonOps fakeOps() {
    auto ops = daemon::DefaultDaemonOps();
    ops.Getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    ops.Setenv = [this](const std::string& name, const std::string& value) -> core::Status {
      env[name] = value;
      return core::Ok();
    };
    ops.Unsetenv = [this](const std::string& name) -> core::Status {
      env.erase(name);
      return core::Ok();
    };
    ops.Executable = [] { return core::Result<std::string>("/usr/bin/tq-warden"); };
    ops.Args = [] { return core::Result<std::vector<std::string>>({"/usr/bin/tq-warden", "--foreground=false"}); };
    ops.Exit = [](int status) { throw ExitCalled{status}; };
    return ops;
  }

  // Runs `body` in a forked child (the daemon stage changes the directory,
  // the umask and descriptor 3 of the process) and returns its exit status,
  // or -1 when it did not end within a few seconds.
  static int inChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    // _Exit skips the test program's exit handlers and keeps the child from going on with the
    // tests that follow.
    if (pid == 0) std::_Exit(body());
    // 1000 rounds of 5 ms give about 5 seconds. A child ended by a signal is reported as 128,
    // apart from the codes the body returns.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
};

TEST_F(PsDaemonTest, StageZeroHandsOnTheFilesDescriptors) {
  auto lock = files.Open((dir / "lock").string(), O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(lock);
  file::FilePtr lockVar = *lock;

  std::optional<daemon::SpawnRequest> spawned;
  auto ops = fakeOps();
  ops.Spawn = [&](const daemon::SpawnRequest& r) -> core::Result<pid_t> {
    spawned = r;
    return 4242;
  };
  const Table detaching = Table::Default(files, kernel::Table::Default(), Inventory::Default(), ops);

  DaemonAttr attr;
  attr.ProgramName = "tq-warden";
  attr.CaptureOutput = true;
  attr.Files = {&lockVar};
  // Stage 0 ends by exiting, so the exception is the expected way out and a normal return is a
  // failure.
  try {
    (void)detaching.MakeDaemon(attr);
    FAIL() << "stage 0 returned";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 0);
  }
  ASSERT_TRUE(spawned);
  // Entries 0 to 2 are the standard descriptors, so the first handed-on file is entry 3 and has
  // its name in __DAEMON_FD_3.
  ASSERT_EQ(spawned->fds.size(), 4u);
  EXPECT_EQ(spawned->fds[3], (*lock)->OsFile());
  EXPECT_EQ(spawned->args, (std::vector<std::string>{"tq-warden", "--foreground=false"}));
  EXPECT_TRUE(spawned->newSession);
  EXPECT_EQ(env["__DAEMON_FD_3"], daemon::FdVarValue((dir / "lock").string(), ""));
  // The variable is untouched, because the exception left makeDaemon before the step that stores
  // received files.
  EXPECT_EQ(lockVar, *lock);
}

TEST_F(PsDaemonTest, TheDaemonWrapsTheReceivedDescriptorsAsFiles) {
  std::string lockPath = (dir / "lock").string();
  // Each check has its own return code from 10 to 18, because gtest failures recorded in a forked
  // child do not reach the parent; the status tells which check failed.
  int status = inChild([&]() -> int {
    int lockFd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT, 0600);
    int out[2], err[2];
    if (lockFd < 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return 10;
    // Lays the descriptors out as the daemon receives them: the handed-on file at 3, then the read
    // ends for standard output and error.
    if (::dup2(lockFd, 3) != 3 || ::dup2(out[0], 4) != 4 || ::dup2(err[0], 5) != 5) return 11;
    env["__DAEMON_STAGE"] = daemon::StageTag(2, 5, "");
    env["__DAEMON_FD_3"] = daemon::FdVarValue("/var/lock/quillfern/tq-warden", "");
    const Table detaching = Table::Default(files, kernel::Table::Default(), Inventory::Default(), fakeOps());

    file::FilePtr lockVar;
    DaemonAttr attr;
    attr.CaptureOutput = true;
    attr.Files = {&lockVar};
    auto outputs = detaching.MakeDaemon(attr);
    if (!outputs) return 12;
    if (!lockVar || lockVar->OsFile() != 3 || lockVar->Name() != "/var/lock/quillfern/tq-warden") return 13;
    if (!outputs->Stdout || outputs->Stdout->OsFile() != 4 || outputs->Stdout->Name() != "stdout") return 14;
    if (!outputs->Stderr || outputs->Stderr->OsFile() != 5 || outputs->Stderr->Name() != "stderr") return 15;
    // Still 2 though the stage variable is gone from the environment, as checked below.
    if (detaching.Stage() != 2) return 16;
    if (fs::current_path() != "/") return 17;
    if (env.count("__DAEMON_STAGE") != 0 || env.count("__DAEMON_FD_3") != 0) return 18;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tq::warden::provider::ps

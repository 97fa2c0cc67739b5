/*
 * Checks the two ways of finding a process's listening addresses: directly, or by asking a child
 * helper program over pipes. A test builds a lookup with ChooseLookup, GetProcessBindings or
 * HelperLookup, calls it, and judges it by the bindings returned, the captured log and the
 * recorded events. Fake helpers are links to one binary and play the failures, while the real
 * helper and a listener child show the true path. A lookup keeps its helper between calls, so
 * several tests also count how many helpers were started.
 */
#include "warden/prochelper/prochelper.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "warden/prochelper/test_support.h"
#include "warden/provider/api/api.h"

namespace tq::warden::prochelper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the place of the API's events service: it keeps each event and answers success, so tests
// can read what the sender delivered. The lock lets Create be called from several threads.
class recordingEvents final : public apiclient::EventsService {
 public:
  apiclient::Done Create(apiclient::Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    return {core::Ok(), std::nullopt};
  }
  std::mutex mu;
  std::vector<apiclient::Event> events;
};

// Counts matches, overlapping ones too, because the search resumes one character after the last
// hit: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ProcHelperTest : public ::testing::Test {
 protected:
  // The pid in the name keeps test processes that run at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("tq-prochelper-test-" + std::to_string(::getpid()));
  log::ScopedCapture capture;
  recordingEvents events;
  tq::testing::FakeClock clock;
  rt::Threads threads;
  // Built from the three members above, so it must stay below them: members are initialised in the
  // order they are declared.
  event::Sender sender{events, clock, threads};
  // Holds the address of threads, which is declared earlier and therefore destroyed later.
  Tables tables{provider::file::Table::Default(), provider::ps::Table::Default(), provider::env::Table::Default(),
                &threads};

  void SetUp() override { fs::create_directories(dir); }
  // Removes the links made by fake() but not the binary they point to, as remove_all does not
  // follow symbolic links.
  void TearDown() override { fs::remove_all(dir); }

  // The fake helper under a name that selects its behaviour.
  std::string fake(const std::string& mode) {
    fs::path link = dir / ("fake-" + mode);
    // Throws if the link exists, so a test can ask for a given mode only once.
    fs::create_symlink(FAKE_HELPER_PATH, link);
    return link.string();
  }

  // A file with the given permission bits.
  std::string helperFile(const std::string& name, mode_t mode) {
    fs::path path = dir / name;
    // The temporary stream is closed at the end of this statement, so the content is written
    // before chmod sets the final bits. Setting them by chmod also keeps the umask out of the
    // result.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  // Polls instead of looking once, since the helper's standard error and its exit can reach the
  // log after the lookup has returned.
  bool logged(const std::string& text, std::chrono::milliseconds limit = 5s) {
    return tq::testing::Eventually([&] { return capture.Text().find(text) != std::string::npos; }, limit);
  }
  // Counts version lines, so a helper that fails before giving its version is not counted.
  size_t helperStarts() { return count(capture.Text(), "tq-proc process helper version"); }
};

// Each refused case differs from 0500 in its permission bits, and the message shows them as ls
// would: 0550 becomes "r-xr-x---". Mode 04500 is accepted, so the setuid bit plays no part in the
// comparison.
TEST_F(ProcHelperTest, CheckExePermissionsWantsExactlyOwnerReadAndExecute) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* shown;  // null: accepted
  } cases[] = {
      {"ok", 0500, nullptr},           {"setuid", 04500, nullptr},      {"group", 0550, "r-xr-x---"},
      {"writable", 0700, "rwx------"}, {"everyone", 0555, "r-xr-xr-x"}, {"readonly", 0400, "r--------"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = helperFile(c.name, c.mode);
    if (c.shown == nullptr) {
      EXPECT_OK(CheckExePermissions(path));
    } else {
      EXPECT_ERROR(CheckExePermissions(path),
                   "File permissions for \"" + path + "\" are \"" + c.shown + "\" and expected \"r-x------\"");
    }
  }
  std::string missing = (dir / "missing").string();
  EXPECT_ERROR(CheckExePermissions(missing),
               "Could not stat() file \"" + missing + "\": stat " + missing + ": No such file or directory");

  // A link can be turned to another file; another account could change the
  // file or make it do anything.
  std::string link = (dir / "link").string();
  // The target has mode 0500 and would pass by itself, so the refusal shows that the link is
  // examined and not what it points to.
  fs::create_symlink(helperFile("target", 0500), link);
  EXPECT_ERROR(CheckExePermissions(link), "File \"" + link + "\" is not a regular file");
  EXPECT_ERROR(CheckExePermissions(dir.string()), "File \"" + dir.string() + "\" is not a regular file");
  std::string foreign = helperFile("foreign", 0500);
  // An owner that is not the effective user. Root can give its own file away to 65534; other users
  // cannot, so they check a system file expected to belong to uid 0.
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  if (::geteuid() == 0) {
    // A group of -1 leaves the group as it is.
    ASSERT_EQ(::chown(foreign.c_str(), other, static_cast<gid_t>(-1)), 0);
  }
  EXPECT_ERROR(CheckExePermissions(::geteuid() == 0 ? foreign : "/usr/bin/env"),
               "File \"" + (::geteuid() == 0 ? foreign : std::string("/usr/bin/env")) + "\" is owned by uid " +
                   std::to_string(other) + " and expected uid " + std::to_string(::geteuid()));
}

TEST_F(ProcHelperTest, AMisconfiguredHelperIsReportedOnceAndFindsNothing) {
  std::string path = helperFile("tq-proc", 0700);
  core::Notification cancel;
  auto lookup = ChooseLookup(cancel, path, 42, false, tables, sender);
  // Repeated so that a report made once per lookup would show up as three warnings and three
  // events.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(lookup(::getpid(), 0, "self", true));

  const std::string problem = "File permissions for \"" + path + "\" are \"rwx------\" and expected \"r-x------\"";
  EXPECT_EQ(count(capture.Text(),
                  "[WARN] pid[" + std::to_string(::getpid()) + "] Process Helper Misconfigured: " + problem + "\n"),
            1u)
      << capture.Text();
  ASSERT_EQ(events.events.size(), 1u);
  // The host number given to ChooseLookup above.
  EXPECT_EQ(events.events[0].Host, 42u);
  EXPECT_EQ(events.events[0].Type, "Process Helper Misconfigured");
  EXPECT_EQ(events.events[0].Level, "crit");
  EXPECT_EQ(events.events[0].Message, problem);
  EXPECT_EQ(helperStarts(), 0u);
}

TEST_F(ProcHelperTest, PrivilegedOrWithoutAHelperTheLookupIsDirect) {
  auto listener = testing::Listener::Start();
  ASSERT_OK(listener);
  // Mode 0755: it would fail the checks, which must not even run.
  std::string helper = fake("normal");

  // Either condition is enough by itself: privileged with a helper path, or unprivileged with an
  // empty path.
  struct Case {
    const char* name;
    std::string path;
    bool privileged;
  } cases[] = {{"privileged", helper, true}, {"no helper", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = ChooseLookup(core::Notification(), c.path, 42, c.privileged, tables, sender);
    auto bindings = lookup((*listener)->Pid(), ::getpid(), "listener", true);
    ASSERT_TRUE(bindings);
    EXPECT_EQ(bindings->String(), (*listener)->Bindings());
  }
  // The direct lookup given (the discovery's, sharing its dumps) is the
  // one chosen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int direct = 0;
    // The callback finds nothing although the listener has bindings, so an empty result together
    // with a count of one proves that this callback answered and no other lookup was tried.
    auto lookup = ChooseLookup(core::Notification(), c.path, 42, c.privileged, tables, sender,
                               [&](int, int, const std::string&, bool) {
                                 ++direct;
                                 return std::optional<inventory::Bindings>();
                               });
    EXPECT_FALSE(lookup((*listener)->Pid(), ::getpid(), "listener", true));
    EXPECT_EQ(direct, 1);
  }
  EXPECT_EQ(helperStarts(), 0u);
  EXPECT_TRUE(events.events.empty());
  EXPECT_EQ(capture.Text().find("Misconfigured"), std::string::npos);

  if (::geteuid() == 0) {
    // Under root the path does not matter: bindings are found and no event is sent even though no
    // such helper exists.
    auto lookup = GetProcessBindings(core::Notification(), "/nonexistent/tq-proc", 42, tables, sender);
    EXPECT_TRUE(lookup((*listener)->Pid(), 0, "listener", false));
    EXPECT_TRUE(events.events.empty());
  }
}

TEST_F(ProcHelperTest, TheRealHelperAnswersWithTheListenersBindings) {
  auto listener = testing::Listener::Start();
  ASSERT_OK(listener);
  auto lookup = HelperLookup(core::Notification(), TQ_PROC_PATH, tables);
  auto bindings = lookup((*listener)->Pid(), ::getpid(), "listener", true);
  ASSERT_TRUE(bindings) << capture.Text();
  EXPECT_EQ(bindings->String(), (*listener)->Bindings());
  // The test process is expected to listen on nothing. An empty answer is a normal one, so the
  // same helper stays in use and the count below remains one.
  EXPECT_FALSE(lookup(::getpid(), ::getppid(), "self", true));
  EXPECT_EQ(helperStarts(), 1u);
  EXPECT_NE(capture.Text().find("tq-proc process helper version 1.0.0 build # Built "), std::string::npos);
}

TEST_F(ProcHelperTest, AnswersAreCleanedAndEmptyOnesAreNone) {
  auto lookup = HelperLookup(core::Notification(), fake("normal"), tables);
  // The fake helper sends back the name it is given, so the third lookup argument is the raw
  // answer to be cleaned. "[0:0::1]:5432" comes out with its address shortened to [::1], and with
  // ppid 7 it is wrapped as ns7@(...). In the last case one entry with a host name instead of an
  // address voids the whole answer, including the good entry before it.
  struct Case {
    const char* binds;
    int ppid;
    const char* want;  // null: no bindings
  } cases[] = {
      {"127.0.0.1:3306,[::1]:3306", 0, "127.0.0.1:3306,[::1]:3306"},
      {"[0:0::1]:5432", 7, "ns7@([::1]:5432)"},
      {"", 0, nullptr},
      {"127.0.0.1:3306,db.example:3306", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binds);
    auto bindings = lookup(100, c.ppid, c.binds, false);
    if (c.want == nullptr) {
      EXPECT_FALSE(bindings);
    } else {
      ASSERT_TRUE(bindings);
      EXPECT_EQ(bindings->String(), c.want);
    }
  }
  // Four lookups and one start: neither an empty nor a rejected answer makes the lookup replace
  // its helper.
  EXPECT_EQ(helperStarts(), 1u);
  EXPECT_NE(capture.Text().find("tq-proc process helper version fake-1.0 build fake build"), std::string::npos);
  // Its standard error reaches the log.
  EXPECT_TRUE(logged("fake helper: tqproc.GetProcessBindingsArgs"));
}

TEST_F(ProcHelperTest, AHelperThatDiesIsStartedAgainByALaterLookup) {
  auto lookup = HelperLookup(core::Notification(), fake("normal"), tables);
  EXPECT_TRUE(lookup(1, 0, "127.0.0.1:1", false));
  // The name "die" makes the fake helper end instead of answering. This lookup is not retried; it
  // returns nothing, and the next one starts a new helper.
  EXPECT_FALSE(lookup(1, 0, "die", false));
  EXPECT_NE(capture.Text().find("Process Helper GetProcessBindings decoding failed: EOF"), std::string::npos);
  // "<nil>" marks an end without error; a helper that was killed is logged with "signal: killed"
  // instead.
  EXPECT_TRUE(logged("Process Helper finished with exit code: <nil>"));
  auto again = lookup(1, 0, "127.0.0.1:2", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->String(), "127.0.0.1:2");
  EXPECT_EQ(helperStarts(), 2u);
}

TEST_F(ProcHelperTest, AHelperThatEndsAfterTheVersionFailsTheNextExchangeOnly) {
  auto lookup = HelperLookup(core::Notification(), fake("exit-after-version"), tables);
  // The version exchange succeeds in both rounds, so each lookup adds one start before its own
  // request fails.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(lookup(1, 0, "127.0.0.1:1", false));
    EXPECT_EQ(helperStarts(), static_cast<size_t>(round));
  }
  // Whether the write or the read fails depends on how soon the helper is gone, so only the sum is
  // fixed: one failure for each of the two rounds.
  EXPECT_EQ(count(capture.Text(), "Process Helper GetProcessBindings encoding failed: ") +
                count(capture.Text(), "Process Helper GetProcessBindings decoding failed: "),
            2u);
  EXPECT_TRUE(logged("Process Helper finished with exit code: <nil>"));
}

TEST_F(ProcHelperTest, StartFailuresAreWarningsAndNoBindings) {
  const std::string warn = "[WARN] pid[" + std::to_string(::getpid()) + "] ";
  struct Case {
    std::string path;
    std::vector<std::string> warnings;  // any one of them
  } cases[] = {
      {"/nonexistent/tq-proc",
       {warn + "Process Helper exec \"/nonexistent/tq-proc\" failed: /nonexistent/tq-proc: exec: No such file or "
               "directory\n"}},
      // Gone before or after our request reached its pipe.
      {fake("silent"),
       {warn + "Process Helper GetVersion encoding failed: write: Broken pipe\n",
        warn + "Process Helper GetVersion decoding failed: EOF\n"}},
      {fake("garbage"), {warn + "Process Helper GetVersion decoding failed: malformed record\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto lookup = HelperLookup(core::Notification(), c.path, tables);
    EXPECT_FALSE(lookup(1, 0, "127.0.0.1:1", false));
    // The log keeps growing over the cases, but no two cases share an expected warning, so an
    // earlier one cannot satisfy a later one.
    const std::string text = capture.Text();
    EXPECT_TRUE(std::any_of(c.warnings.begin(), c.warnings.end(), [&](const std::string& w) {
      return text.find(w) != std::string::npos;
    })) << text;
  }
  // None of these helpers got as far as a valid version.
  EXPECT_EQ(helperStarts(), 0u);
}

TEST_F(ProcHelperTest, CancellingEndsTheHelperForGood) {
  core::Notification cancel;
  auto lookup = HelperLookup(cancel, fake("normal"), tables);
  EXPECT_TRUE(lookup(1, 0, "127.0.0.1:1", false));
  cancel.Fire();
  EXPECT_TRUE(logged("Process Helper finished with exit code: signal: killed"));
  // Unlike after a helper's own death, no new one is started: the lookup reports the cancellation
  // and the count stays at one.
  EXPECT_FALSE(lookup(1, 0, "127.0.0.1:1", false));
  EXPECT_NE(capture.Text().find("] context canceled\n"), std::string::npos);
  EXPECT_EQ(helperStarts(), 1u);
}

TEST_F(ProcHelperTest, ConcurrentLookupsEachGetTheirOwnAnswer) {
  auto lookup = HelperLookup(core::Notification(), fake("normal"), tables);
  constexpr int kTasks = 4, kEach = 25;
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this block ends, so the total is read only after all tasks are done.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Ports run from 1000 to 1099 (task 3, round 24: 1000 + 75 + 24) without repeats, so an
          // answer delivered to the wrong caller is noticed.
          std::string want = "127.0.0.1:" + std::to_string(1000 + t * kEach + i);
          auto got = lookup(t, 0, want, false);
          if (!got || got->String() != want) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  // All hundred lookups, from four threads, went through a single helper.
  EXPECT_EQ(helperStarts(), 1u);
}

// Nothing the privileged helper could start would gain privileges.
TEST_F(ProcHelperTest, TheRealHelperSetsNoNewPrivileges) {
  // The test keeps the writing end open, so the helper goes on waiting for input while its status
  // is read.
  auto in = tables.files.Pipe();
  ASSERT_OK(in);
  provider::ps::ProcAttr attr;
  attr.Files = {in->first, nullptr, nullptr};
  auto helper = tables.ps.StartProcess(TQ_PROC_PATH, {"tq-proc"}, attr);
  ASSERT_OK(helper);
  ASSERT_OK(in->first->Close());
  const std::string status = "/proc/" + std::to_string((*helper)->Pid()) + "/status";
  // Polled because the helper sets the flag itself, some time after the process has started.
  EXPECT_TRUE(tq::testing::Eventually([&] {
    return tq::testing::ReadFile(status).find("NoNewPrivs:\t1") != std::string::npos;
  })) << tq::testing::ReadFile(status);
  ASSERT_OK(in->second->Close());  // end of input: the helper ends
  ASSERT_OK((*helper)->Wait());
}

TEST_F(ProcHelperTest, TheHelperEndsWithTheLastCopyOfTheLookup) {
  auto lookup = HelperLookup(core::Notification(), fake("normal"), tables);
  EXPECT_TRUE(lookup(1, 0, "127.0.0.1:1", false));
  ASSERT_TRUE(logged("fake helper: started pid "));
  std::string text = capture.Text();
  // 25 is the length of the searched text, so the number begins right behind it; stoi stops at the
  // blank that follows.
  int pid = std::stoi(text.substr(text.find("fake helper: started pid ") + 25));
  // Signal 0 delivers nothing and only tests whether the process exists.
  ASSERT_EQ(::kill(pid, 0), 0);
  // The privileged helper gets nothing of ours it does not need: no
  // environment (token, proxy credentials, AWS keys) and only its three
  // standard descriptors.
  EXPECT_TRUE(logged("fake helper: started pid " + std::to_string(pid) + " env 0 fds 0 1 2\n")) << text;
  // Drops the only copy of the lookup, and with it the helper.
  lookup = nullptr;
  // Killed and reaped by us: the pid names no process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tq::warden::prochelper

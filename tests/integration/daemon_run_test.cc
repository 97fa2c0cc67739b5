// The real binary as a daemon: single-instance lock, pid file, signals,
// detaching, log files and syslog.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "testing/devapi_process.h"
#include "testing/profile_reader.h"
#include "testing/subprocess.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProcess;
using testing::Eventually;
using testing::ReadFile;

const std::string kToken = "--api-token=" + testing::kDevToken;
// Logged once the start-up is over: from then on a signal stops the
// supervisor rather than the start-up.
const std::string kRunning = "supervisor started";

class DaemonRun : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<testing::DevApiProcess> api;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tq-run-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    api = std::make_unique<testing::DevApiProcess>(TQ_DEVAPI_BINARY, path("devapi"));
    ASSERT_TRUE(api->Ok());
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string pidfile() const { return path("run/tq-warden.pid"); }

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {TQ_WARDEN_BINARY,
                                  "--config-file=",
                                  kToken,
                                  "--lock-dir=" + path("lock"),
                                  "--pid-dir=" + path("run"),
                                  "--log-dir=" + path("log"),
                                  "--api-uri=" + api->APIURI()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  int pidFromFile() const {
    std::string text = ReadFile(pidfile());
    return text.empty() ? -1 : std::stoi(text);
  }
  static std::string link(int pid, const std::string& entry) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/" + entry, ec).string();
  }
};

TEST_F(DaemonRun, ForegroundHoldsTheLockUntilASignal) {
  struct Case {
    int sig;
    const char* requested;
  } cases[] = {{SIGTERM, "service termination requested"},
               {SIGINT, "supervisor termination requested"},
               {SIGQUIT, "supervisor termination requested"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    fs::create_directories(path("out"));
    BackgroundProcess warden({args({"--foreground", "--log-type=stderr"})}, path("out"));
    ASSERT_TRUE(Eventually([&] { return pidFromFile() == warden.Pid(); })) << warden.Stderr();
    EXPECT_EQ(ReadFile(pidfile()), std::to_string(warden.Pid()) + "\n");
    EXPECT_EQ(link(warden.Pid(), "fd/3"), path("lock/tq-warden"));

    auto second = testing::RunProcess({args({"--foreground", "--log-type=stderr"})});
    EXPECT_EQ(second.status, 5);
    EXPECT_EQ(second.err, "another instance appears to be running\n");
    auto silent = testing::RunProcess({args({"--foreground", "--log-type=stderr", "--silent"})});
    EXPECT_EQ(silent.status, 5);
    EXPECT_EQ(silent.err, "");

    ASSERT_TRUE(Eventually([&] { return warden.Stderr().find(kRunning) != std::string::npos; })) << warden.Stderr();
    warden.Signal(c.sig);
    EXPECT_EQ(warden.Wait(), 0);
    EXPECT_FALSE(fs::exists(pidfile()));
    std::string log = warden.Stderr();
    EXPECT_NE(log.find(c.requested), std::string::npos) << log;
    EXPECT_NE(log.find("tq-warden version "), std::string::npos);
    EXPECT_NE(log.find(" has finished"), std::string::npos) << log;
  }
}

TEST_F(DaemonRun, DetachesKeepingTheLock) {
  // A hand-made stage value with a wrong check counts as stage 0: the
  // program still detaches in full.
  auto start = testing::RunProcess({args({}), {"PATH=/usr/bin:/bin", "__DAEMON_STAGE=1/000000001/bad:earlier"}});
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_TRUE(Eventually([&] { return pidFromFile() > 0; }));
  int pid = pidFromFile();
  ASSERT_TRUE(Eventually([&] { return link(pid, "fd/3") == path("lock/tq-warden"); }));
  EXPECT_EQ(link(pid, "cwd"), "/");
  // The token given on the command line reached the daemon through its
  // environment: no user of the machine can read it in the process list.
  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline.find(testing::kDevToken), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--lock-dir="), std::string::npos) << cmdline;
  EXPECT_EQ(link(pid, "fd/0"), "/dev/null");
  EXPECT_EQ(link(pid, "fd/1"), path("log/tq-warden.log"));
  // The readers of its own output stay where a replacement of its image
  // expects them.
  ASSERT_TRUE(Eventually([&] { return ReadFile(path("log/tq-warden.log")).find(kRunning) != std::string::npos; }));
  EXPECT_EQ(link(pid, "fd/4").rfind("pipe:", 0), 0u) << link(pid, "fd/4");
  EXPECT_EQ(link(pid, "fd/5").rfind("pipe:", 0), 0u) << link(pid, "fd/5");

  auto second = testing::RunProcess({args({})});
  EXPECT_EQ(second.status, 5);
  EXPECT_EQ(second.err, "another instance appears to be running\n");

  ASSERT_TRUE(Eventually([&] { return ReadFile(path("log/tq-warden.log")).find(kRunning) != std::string::npos; }));
  kill(pid, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(pidfile()); }));
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(path("log/tq-warden.log")).find("has finished") != std::string::npos; }));
  std::string log = ReadFile(path("log/tq-warden.log"));
  EXPECT_NE(log.find("starting on host"), std::string::npos) << log;
}

TEST_F(DaemonRun, StartupFailures) {
  { std::ofstream(path("plain")) << "x"; }
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string errStart;
  } cases[] = {
      {{"--log-type=bogus"}, 6, "illegal value for log-type: bogus\n"},
      {{"--log-dir=" + path("plain/log")}, 6, "unable to create log directory " + path("plain/log")},
      {{"--lock-dir=" + path("plain/lock")}, 5, "error opening lock file: unable to create directory: "},
      {{"--log-type=bogus", "--silent"}, 6, ""},
      {{"--checkin-interval=-5s"},
       2,
       "invalid value \"-5s\" for flag -checkin-interval: a positive duration is expected\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errStart);
    auto a = args({"--foreground"});
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    auto r = testing::RunProcess({a});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// The lock file cannot be planted, swapped or held by another local user.
TEST_F(DaemonRun, TheLockFileResistsOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stage another user's files";
  const uid_t other = 65534;
  fs::create_directories(path("shared"));
  ::chmod(path("shared").c_str(), 0777);
  for (const char* d : {"link", "fifo", "theirs"}) {
    fs::create_directories(path(d));
    ::chmod(path(d).c_str(), 0700);
  }
  fs::create_symlink(path("chosen-by-them"), path("link/tq-warden"));
  ASSERT_EQ(::mkfifo(path("fifo/tq-warden").c_str(), 0600), 0);
  { std::ofstream(path("theirs/tq-warden")) << ""; }
  ASSERT_EQ(::chown(path("theirs/tq-warden").c_str(), other, other), 0);
  struct Case {
    std::string lockDir;
    std::string err;
  } cases[] = {
      {path("shared/lock"), "error opening lock file: unsafe directory " + path("shared") +
                                ": writable by group or others (mode drwxrwxrwx)\n"},
      {path("link"),
       "error opening lock file: error opening " + path("link/tq-warden") + ": Too many levels of symbolic links\n"},
      {path("fifo"), "error opening lock file: lock file " + path("fifo/tq-warden") + " is not a regular file\n"},
      {path("theirs"), "error opening lock file: lock file " + path("theirs/tq-warden") + " is owned by uid 65534\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lockDir);
    auto a = args({"--foreground", "--lock-dir=" + c.lockDir});
    auto r = testing::RunProcess({a});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(path("chosen-by-them")));
}

TEST_F(DaemonRun, AFullLogFileIsRotatedAtTheFirstLine) {
  fs::create_directories(path("log"));
  { std::ofstream(path("log/tq-warden.log")) << std::string(999'990, 'x') << "\n"; }
  fs::create_directories(path("out"));
  BackgroundProcess warden({args({"--foreground", "--log-max-size=1"})}, path("out"));
  ASSERT_TRUE(Eventually([&] { return ReadFile(path("log/tq-warden.log")).find(kRunning) != std::string::npos; }));
  warden.Signal(SIGTERM);
  ASSERT_EQ(warden.Wait(), 0);
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(path("log")))
    if (e.path().filename() != "tq-warden.log") backups.push_back(e.path().filename().string());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(tq-warden\.log\.\d{8}\.\d{4})"))) << backups[0];
  EXPECT_EQ(fs::file_size(path("log/" + backups[0])), 999'991u);
  std::string live = ReadFile(path("log/tq-warden.log"));
  EXPECT_NE(live.find("starting on host"), std::string::npos) << live;
}

// A real rsyslogd receives the lines on the system's socket path. Skipped
// when the machine already runs a syslog daemon there.
TEST_F(DaemonRun, SyslogThroughARealDaemon) {
  if (fs::exists("/dev/log")) GTEST_SKIP() << "/dev/log belongs to the machine's own syslog daemon";
  if (!fs::exists("/usr/sbin/rsyslogd")) GTEST_SKIP() << "rsyslog is not installed";
  std::string conf = path("rsyslog.conf"), messages = path("messages");
  std::ofstream(conf) << "global(workDirectory=\"" << dir.string() << "\")\n"
                      << "module(load=\"imuxsock\" SysSock.Name=\"/dev/log\")\n"
                      << "template(name=\"raw\" type=\"string\" string=\"%syslogtag%%msg%\\n\")\n"
                      << "*.* action(type=\"omfile\" file=\"" << messages << "\" template=\"raw\")\n";
  fs::create_directories(path("syslogd"));
  struct RemoveSocket {
    ~RemoveSocket() { fs::remove("/dev/log"); }  // ours: it did not exist before
  } removeSocket;
  BackgroundProcess rsyslogd({{"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", path("rsyslogd.pid")}}, path("syslogd"));
  ASSERT_TRUE(Eventually([] { return fs::exists("/dev/log"); })) << rsyslogd.Stderr();

  fs::create_directories(path("out"));
  BackgroundProcess warden({args({"--foreground", "--log-type=syslog"})}, path("out"));
  ASSERT_TRUE(Eventually([&] { return ReadFile(messages).find(kRunning) != std::string::npos; }));
  warden.Signal(SIGTERM);
  ASSERT_EQ(warden.Wait(), 0);
  std::string tag = "tq-warden[" + std::to_string(warden.Pid()) + "]:";
  ASSERT_TRUE(Eventually([&] { return ReadFile(messages).find("has finished") != std::string::npos; }))
      << ReadFile(messages);
  std::string text = ReadFile(messages);
  EXPECT_NE(text.find(tag + " [INFO] pid[" + std::to_string(warden.Pid()) + "] tq-warden version"), std::string::npos)
      << text;
  rsyslogd.Signal(SIGTERM);
  rsyslogd.Wait();
}

TEST_F(DaemonRun, ProfilesItselfWhenAsked) {
  if (auto why = testing::ProfileReaderUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* profiling;
    std::vector<std::string> sampleTypes;
  } cases[] = {
      {"cpu/1s", {"samples/count", "cpu/nanoseconds"}},
      {"heap/1s", {"alloc_objects/count", "alloc_space/bytes", "inuse_objects/count", "inuse_space/bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profiling);
    const std::size_t before = api->State()["profiles"].size();
    fs::create_directories(path("out"));
    BackgroundProcess warden({args({"--foreground", "--log-type=stderr", "--log-level=7", "--host-discovery-interval=0",
                                    "--cdn-uri=" + api->URL(), std::string("--profiling=") + c.profiling})},
                             path("out"));
    ASSERT_TRUE(Eventually([&] { return api->State()["profiles"].size() > before; }, std::chrono::seconds(10)))
        << warden.Stderr();
    const auto sent = api->State()["profiles"][before];
    EXPECT_EQ(sent["agent"], "tq-warden");
    auto profile = testing::DecodeUploadedProfile(sent["data"].get<std::string>());
    ASSERT_TRUE(profile) << profile.error().Message();
    EXPECT_EQ(profile->sampleTypes, c.sampleTypes);
    warden.Signal(SIGTERM);
    EXPECT_EQ(warden.Wait(), 0);
    EXPECT_NE(warden.Stderr().find("will send "), std::string::npos) << warden.Stderr();
  }
  // A request the program cannot honour leaves it running without profiles.
  fs::create_directories(path("out"));
  BackgroundProcess warden({args({"--foreground", "--log-type=stderr", "--host-discovery-interval=0",
                                  "--cdn-uri=" + api->URL(), "--profiling=cpu"})},
                           path("out"));
  ASSERT_TRUE(Eventually([&] { return warden.Stderr().find(kRunning) != std::string::npos; })) << warden.Stderr();
  EXPECT_NE(warden.Stderr().find("prof: option 'cpu' isn't type/duration"), std::string::npos) << warden.Stderr();
  warden.Signal(SIGTERM);
  EXPECT_EQ(warden.Wait(), 0);
}

}  // namespace
}  // namespace tq

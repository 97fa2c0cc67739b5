/*
 * Puts Program and its helper functions through whole updates and starts: releases come from a
 * local HTTP server, land in real temporary directories and run as real processes. The ProgramTest
 * fixture owns the settings, provider tables, fake clock and event loop, and New() builds a
 * Program over that shared state, so a test can alter a setting, a served body or a provider
 * function between steps. Outcomes are read from the file system, /proc, the captured log and the
 * server's request counts. An agent's end and its start-up log are learnt on the loop, so tests
 * poll RunReady for them.
 */
#include "warden/supervisor/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "lib/core/text.h"
#include "lib/log/capture.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/recording_events.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "warden/config/options.h"
#include "warden/supervisor/instance.h"
#include "warden/supervisor/release_cache.h"
#include "warden/supervisor/version.h"

namespace tq::warden::supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Names the installed file, the cache entries and the agent's argv[0]. Several expectations below
// spell the same name out in full, so a change here has to be made there too.
constexpr const char* kAgent = "tq-mysql-metrics";

// Hashes with the digest library directly, so the expected sums do not depend on what Program
// reports about itself.
std::string sha256Hex(const std::string& bytes) {
  auto h = digest::NewSHA256();
  h->Update(bytes);
  return digest::Hex(h->Sum());
}

// Gives the permission bits alone. A file that cannot be looked up gives 0, which differs from the
// modes the tests expect, so a missing file fails the comparison. Links are followed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Files in `dir` other than the cached releases `keep`.
std::vector<std::string> strayFiles(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> stray;
  // A directory that was never made has no strays. Without this check the iterator would throw on
  // a missing path.
  if (!fs::exists(dir)) return stray;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) stray.push_back(name);
  }
  return stray;
}

// The download endpoint: releases by path, with a count of the requests
// each path got.
class releaseServer {
 public:
  releaseServer() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Counted before the lookup, so a request answered with 404 counts as well.
      ++requests_[req.path];
      auto found = bodies_.find(req.path);
      if (found == bodies_.end()) {
        res.status = 404;
        return;
      }
      // A copy, taken under the lock. The content provider below runs after this handler has
      // returned and the lock is released, so it must not refer to the map, which Put and Drop may
      // change meanwhile.
      auto [body, announced] = found->second;
      if (announced == body.size()) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      // Announces one length and sends what it has: shorter bodies end
      // with the connection, longer ones are cut by the announced length
      // (and the connection is not used again: the rest is still in it).
      res.set_header("Connection", "close");
      res.set_content_provider(announced, "application/octet-stream",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 // With 1000 bytes held and more announced, the first call writes
                                 // all 1000 and the next, at offset 1000, returns false, which
                                 // ends the connection early.
                                 if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
                                 return offset < body.size();
                               });
    });
    // One request per connection: a stop does not wait for idle ones.
    server_.set_keep_alive_max_count(1);
    // Binding comes before the thread starts, so the port is known and URI() is valid as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::jthread([this] { server_.listen_after_bind(); });
    // Waits up to about a second for the server to accept requests, so the first download of a
    // test does not race with the thread's start.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The serving thread takes no stop token, so only this call makes its listen loop return.
  // Without it the join in the jthread's destructor would wait for ever.
  ~releaseServer() { server_.stop(); }

  std::string URI() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  // Replaces what the path served before. Without `announced` the response is an ordinary one; a
  // different length makes the handler send a body that does not match its own header.
  void Put(const std::string& path, const std::string& body, std::optional<size_t> announced = std::nullopt) {
    std::lock_guard lock(mu_);
    bodies_[path] = {body, announced.value_or(body.size())};
  }
  void Drop(const std::string& path) {
    std::lock_guard lock(mu_);
    bodies_.erase(path);
  }
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path nobody asked for gets a fresh entry of 0, so tests can ask about it without a special
    // case.
    return requests_[path];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::jthread serving_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, size_t>> bodies_;
  std::map<std::string, int> requests_;
};

// Serves both configuration interfaces from plain fields, so a test can change a directory or
// switch upgrades off after a Program has been made.
struct programConfig final : config::ProgramConfig, config::InstanceConfig {
  std::string AgentInstallDir() const override { return installDir; }
  std::string CDNURI() const override { return cdnURI; }
  std::string DownloadDir() const override { return downloadDir; }
  bool NoUpgrades() const override { return noUpgrades; }
  std::string AppName() const override { return "tq-warden"; }
  std::string ConfigFiles() const override { return config::kDefaultConfigFiles; }
  std::string LockDir() const override { return lockDir; }
  std::uint64_t LockPollInterval() const override { return 0; }
  std::string LogDir() const override { return logDir; }

  std::string installDir, cdnURI, downloadDir, lockDir, logDir;
  bool noUpgrades = false;
};

// Two releases of the agent: tq-sample-agent, and the same with a byte
// more (still a valid executable).
struct release {
  // Filled by position, as version, bytes, sum, path. ReleaseSpec has another order, sum first, so
  // the two initialisers must not be mixed up: all of these are strings and the compiler would
  // accept the swap.
  std::string version, bytes, sum, path;
};

// Shared set-up for the tests that touch files, downloads or processes. It makes only the install
// directory; the download directory is left for the code under test to create.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    cfg.installDir = dir.File("bin");
    cfg.downloadDir = dir.File("download");
    cfg.lockDir = dir.File("lock");
    cfg.logDir = dir.File("log");
    cfg.cdnURI = cdn.URI();
    fs::create_directories(cfg.installDir);
    std::string agent = testing::ReadFile(TQ_SAMPLE_AGENT);
    v1 = {"1.0.0", agent, sha256Hex(agent), "/agents/1.0.0/tq-mysql-metrics"};
    v2 = {"2.0.0", agent + "\n", sha256Hex(agent + "\n"), "/agents/2.0.0/tq-mysql-metrics"};
    cdn.Put(v1.path, v1.bytes);
    cdn.Put(v2.path, v2.bytes);
  }

  // Each call gives a new Program that knows only what it finds on disk, while locks, processes
  // and start-up logs stay shared. Calling it again in a test stands for a restarted supervisor.
  ProgramPtr New() { return NewProgram(kAgent, checksum::SHA256(), cfg, tables, {procs, locks, initLogs}); }
  std::string Exe() const { return cfg.installDir + "/" + kAgent; }
  std::string Cached(const release& r) const { return CacheFilePath(cfg.downloadDir, kAgent, r.sum); }
  std::string CacheName(const release& r) const { return fs::path(Cached(r)).filename().string(); }
  static ReleaseSpec Wanted(const release& r) { return {r.sum, r.version, r.path}; }
  // The result tells an installation from a mere record: true when the executable was replaced,
  // false when the release was only noted.
  static core::Result<bool> Set(Program& p, const release& r) { return p.SetRelease(Wanted(r)); }
  std::string Log() const { return capture.Text(); }
  // Stops an agent started by Run; its end is learnt on the loop.
  bool Stop(const ProcessPtr& agent) {
    // Kill only hands back a notification. It fires once the loop has handled the agent's exit, so
    // the loop has to be run between the checks; waiting without it would never end well.
    core::Notification gone = agent->Kill();
    return testing::Eventually([&] {
      (void)loop->RunReady();
      return gone.Fired();
    });
  }

  // Declared first and so destroyed last: what the other members log while they are torn down is
  // still captured.
  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  testing::TempDir dir{"program"};
  testing::FakeClock clock;
  releaseServer cdn;
  programConfig cfg;
  ProgramTables tables{provider::file::Table::Default(), provider::sys::Table::WithClock(clock)};
  // Has to stand after the clock it is made with and before procs and initLogs, which refer to it.
  // Members are destroyed in reverse order, so those two go before the loop does.
  std::unique_ptr<rt::Loop> loop = *rt::Loop::Make(clock);
  Processes procs{provider::ps::Table::Default(), *loop};
  ProgramLocks locks;
  InitLogs initLogs{*loop};
  release v1, v2;
};

TEST(ProgramTexts, VersionsCacheNamesAndDownloadURLs) {
  // Leading zeros are dropped, so \"01.02.3\" reads as 1.2.3. There must be exactly three numeric
  // parts; 9999 is accepted as a part and 10000 is not.
  struct versionCase {
    const char* text;
    const char* normalised;  // null: refused
  } versions[] = {{"1.2.3", "1.2.3"},     {"01.02.3", "1.2.3"}, {"0.0.9999", "0.0.9999"}, {"1.2", nullptr},
                  {"1.2.10000", nullptr}, {"1.2.3.4", nullptr}, {"1.-2.3", nullptr},      {"1.2.x", nullptr},
                  {"1..3", nullptr},      {"", nullptr}};
  for (const auto& c : versions) {
    SCOPED_TRACE(c.text);
    auto got = version::New(c.text);
    if (c.normalised != nullptr) {
      EXPECT_EQ(got.value_or("refused"), c.normalised);
    } else {
      EXPECT_ERROR(got, fmt::format("invalid version string '{}'", c.text));
    }
  }

  // Only the first six characters of the sum go into the name, so two releases can share a cache
  // name and the name alone proves nothing about the content. A trailing slash on the directory
  // does not double up.
  EXPECT_EQ(CacheFilePath("/var/dl", "tq-os-metrics", "abcdef0123456789"), "/var/dl/tq-os-metrics.abcdef");
  EXPECT_EQ(CacheFilePath("/var/dl/", "tq-os-metrics", "abcdef0123456789"), "/var/dl/tq-os-metrics.abcdef");

  // The second row shows what is taken out of a URL: the credentials, the query and the fragment
  // go, while the port and the base path stay.
  struct urlCase {
    const char* base;
    const char* path;
    const char* url;
  } urls[] = {
      {"https://cdn.example/", "/agents//1.0/tq-x", "https://cdn.example/agents/1.0/tq-x"},
      {"https://user:pw@cdn.example:8443/base/", "x?token=1#frag", "https://cdn.example:8443/base/x"},
      {"http://127.0.0.1:9/", "///x", "http://127.0.0.1:9//x"},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(DownloadURL(c.base, c.path).value_or("failed"), c.url);
  }
  // The bracket of the IPv6 host is never closed, so the base cannot be parsed and an error comes
  // back instead of a URL.
  EXPECT_FALSE(DownloadURL("http://[::1", "/x"));

  // Below 1024 the number is printed whole. 1536 is divided once, to 1.5, and 50 MiB twice, each
  // with one decimal.
  EXPECT_EQ(ByteText(812), "812 B");
  EXPECT_EQ(ByteText(1536), "1.5 KiB");
  EXPECT_EQ(ByteText(50.0 * 1024 * 1024), "50.0 MiB");
}

TEST_F(ProgramTest, AReleaseIsDownloadedVerifiedAndInstalledWithABackup) {
  auto p = New();
  EXPECT_EQ(p->Sum(), "") << "nothing installed yet";

  // Only asks; nothing is downloaded yet. The fallback is the opposite of the expected value, so
  // an error fails the expectation instead of passing for an answer.
  EXPECT_EQ(p->NeedsRelease(Wanted(v1)).value_or(false), true);
  auto got = Set(*p, v1);
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(sha256Hex(testing::ReadFile(Exe())), v1.sum);
  EXPECT_EQ(modeOf(Exe()), 0700u);
  EXPECT_EQ(p->Sum(), v1.sum);
  EXPECT_EQ(p->CDNPath(), v1.path);
  // Empty even of the cache entry: installing moves the file out of the download directory, so a
  // release is not stored twice.
  EXPECT_THAT(strayFiles(cfg.downloadDir, {}), ::testing::IsEmpty()) << "the download was moved into place";
  EXPECT_THAT(Log(), HasSubstr(fmt::format("queue download of {} version 1.0.0 ({})", kAgent, v1.sum)));
  EXPECT_THAT(Log(), HasSubstr(fmt::format("completed download of {} version 1.0.0 ({})", kAgent, v1.sum)));
  EXPECT_THAT(Log(), HasSubstr(fmt::format("updated {} to 1.0.0 ({})", kAgent, v1.sum)));

  // The update moves v1 into the cache under its own sum. There it has mode 0600, so the backup
  // cannot be executed where it lies, and it becomes 0700 only on installation.
  ASSERT_OK(Set(*p, v2));
  EXPECT_EQ(sha256Hex(testing::ReadFile(Exe())), v2.sum);
  EXPECT_EQ(sha256Hex(testing::ReadFile(Cached(v1))), v1.sum) << "the previous release stays as the backup";
  EXPECT_EQ(modeOf(Cached(v1)), 0600u);

  // The installed release again, or any release with upgrades off: only
  // recorded.
  auto again = Set(*p, {"2.0.1", "", v2.sum, "/agents/2.0.1/x"});
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(p->CDNPath(), "/agents/2.0.1/x");
  EXPECT_EQ(p->Version(), "2.0.1");
  // Changed after New(): the program reads this setting when it is asked, not when it is made. The
  // sum of \"three\" differs from the installed one, so without the setting the release would be
  // needed.
  cfg.noUpgrades = true;
  EXPECT_EQ(p->NeedsRelease({sha256Hex("three"), "3.0.0", "/agents/3.0.0/x"}).value_or(true), false);
  EXPECT_EQ(p->Sum(), v2.sum);
  EXPECT_EQ(cdn.Requests("/agents/3.0.0/x"), 0);

  // Arguments that cannot name a release are refused.
  EXPECT_ERROR(p->NeedsRelease({"", "4.0.0", "/x"}),
               fmt::format("SetRelease called with empty sum for {} version 4.0.0", kAgent));
  EXPECT_ERROR(p->SetRelease({"ab", "4.0.0", ""}),
               fmt::format("SetRelease called with an empty cdnPath for {} version 4.0.0 (ab)", kAgent));
}

// Install returns an object that stands for the pending change. Destroying it without Commit takes
// the change back, so the inner scope below is what triggers the roll-back, both with an earlier
// executable to restore and with none.
TEST_F(ProgramTest, AnInstallationNotKeptPutsThePreviousExecutableBack) {
  for (bool previous : {true, false}) {
    SCOPED_TRACE(previous ? "over an installed release" : "on a fresh machine");
    fs::remove_all(cfg.installDir);
    fs::remove_all(cfg.downloadDir);
    fs::create_directories(cfg.installDir);
    auto p = New();
    if (previous) ASSERT_OK(Set(*p, v1));

    auto located = p->Retrieve(Wanted(v2));
    ASSERT_OK(located);
    // The log runs on through both passes, so the count has to be compared, not tested for zero:
    // the first pass starts at 0 and ends with one such line, and the second starts at 1.
    const size_t kept = testing::CountOf(Log(), "updated tq-mysql-metrics to 2.0.0");
    {
      auto installed = p->Install(*located, Wanted(v2));
      ASSERT_OK(installed);
      EXPECT_EQ(sha256Hex(testing::ReadFile(Exe())), v2.sum) << "in place until dropped";
      // File and record differ on purpose while the change is pending: the new bytes are already
      // in place, yet the program still reports the old sum, or none on a fresh machine.
      EXPECT_EQ(p->Sum(), previous ? v1.sum : "") << "not the program's release until kept";
    }
    if (previous) {
      EXPECT_EQ(sha256Hex(testing::ReadFile(Exe())), v1.sum);
      EXPECT_EQ(modeOf(Exe()), 0700u);
      EXPECT_EQ(p->Sum(), v1.sum);
    } else {
      EXPECT_FALSE(fs::exists(Exe()));
    }
    EXPECT_EQ(sha256Hex(testing::ReadFile(Cached(v2))), v2.sum) << "the new release is kept in the cache";
    EXPECT_EQ(modeOf(Cached(v2)), 0600u);
    EXPECT_EQ(testing::CountOf(Log(), "updated tq-mysql-metrics to 2.0.0"), kept);

    // The next try takes it from the cache.
    const int downloads = cdn.Requests(v2.path);
    ASSERT_OK(Set(*p, v2));
    EXPECT_EQ(cdn.Requests(v2.path), downloads);
    EXPECT_THAT(Log(), HasSubstr(fmt::format("using cached {} version 2.0.0 ({})", kAgent, v2.sum)));
    EXPECT_EQ(sha256Hex(testing::ReadFile(Exe())), v2.sum);
  }

  // A release that is not what it says: never put in place.
  auto p = New();
  cdn.Put("/agents/9.0.0/x", "not it");
  auto refused = p->Retrieve({sha256Hex("nine"), "9.0.0", "/agents/9.0.0/x"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("bad signature for"));
  EXPECT_EQ(sha256Hex(testing::ReadFile(Exe())), v2.sum);
}

// Every way a release can fail to arrive or to go into place ends in its
// error, leaves the installed executable as it was and leaves no
// temporary file.
TEST_F(ProgramTest, FaultsEndInTheirErrorAndLeaveNothingBehind) {
  // The untouched functions, kept by value. The replacements below pass on to them the calls that
  // are not meant to fail.
  const provider::file::Table real = provider::file::Table::Default();
  struct faultCase {
    std::string name;
    std::function<void()> arrange;  // before the update to v2
    std::string error;              // the start of the update's error
  };
  // Makes chosen renames fail with `err` and lets the others through. The stored function outlives
  // this call, so it holds copies of `real`, `when` and `err`.
  auto failRename = [&](std::function<bool(const std::string& from, const std::string& to)> when, int err) {
    tables.file.Rename = [real, when, err](const std::string& from, const std::string& to) -> core::Status {
      if (when(from, to)) return core::Fail(core::Error::FromErrno(fmt::format("rename {} {}", from, to), err));
      return real.Rename(from, to);
    };
  };
  const std::string bad = v2.bytes.substr(0, 100) + "tampered";
  // Logged at debug level: the texts name the URL.
  const std::string from = " from " + DownloadURL(cdn.URI(), v2.path).value_or("?");
  // The expected texts are built before a case runs, from the unaltered v2. A body announced at
  // half its length arrives without a transfer error, so it is the digest of that first half that
  // gives it away.
  faultCase cases[] = {
      {"a digest mismatch", [&] { cdn.Put(v2.path, bad); },
       fmt::format("bad signature for {} version 2.0.0{}: {} wanted: {}", kAgent, from, sha256Hex(bad), v2.sum)},
      {"a body cut short by the connection", [&] { cdn.Put(v2.path, v2.bytes.substr(0, 1000), v2.bytes.size()); },
       fmt::format("error downloading {}: ", kAgent)},
      {"a body longer than announced", [&] { cdn.Put(v2.path, v2.bytes, v2.bytes.size() / 2); },
       fmt::format("bad signature for {} version 2.0.0{}: {} wanted: {}", kAgent, from,
                   sha256Hex(v2.bytes.substr(0, v2.bytes.size() / 2)), v2.sum)},
      {"no release there", [&] { cdn.Drop(v2.path); },
       fmt::format("error downloading {}: got status 404 for uri {}agents/2.0.0/{}", kAgent, cdn.URI(), kAgent)},
      {"no room for it",
       [&] {
         tables.file.Space = [](const std::string&) -> core::Result<provider::file::DiskSpace> {
           // Both directories now seem to lie on device 1 with 4096 bytes free. On one device only
           // the release's own size is required, which is the figure the expected text names.
           return provider::file::DiskSpace{1, 4096};
         };
       },
       fmt::format("error downloading {0}: not enough space in {1} for {0} version 2.0.0: {2} bytes needed, 4096 "
                   "bytes free",
                   kAgent, cfg.downloadDir, v2.bytes.size())},
      {"a full disk while writing",
       [&] {
         // Fails in place of the whole transfer, as a write on a full disk would, without making a
         // temporary file.
         tables.file.Download = [](const std::string&, const std::string&, const std::string&, digest::Hash*,
                                   const provider::file::DownloadWatch&)
             -> core::Result<std::pair<provider::file::FilePtr, std::int64_t>> {
           return core::Fail(core::Error::FromErrno("write", ENOSPC));
         };
       },
       fmt::format("error downloading {}: write: No space left on device", kAgent)},
      {"a full disk while moving into the cache",
       [&] {
         // EXDEV says that the two names are on different file systems, which sends the move on to
         // copying. The copy then finds the disk full, and its error is the one to be reported,
         // not the rename's.
         failRename([&](const std::string&, const std::string& to) { return to == Cached(v2); }, EXDEV);
         tables.file.Copy = [](const std::string&, const std::string&) -> core::Status {
           return core::Fail(core::Error::FromErrno("write", ENOSPC));
         };
       },
       "error renaming file: write: No space left on device"},
      {"a read-only install directory",
       [&] {
         // Handed by copy to the functions below: they are called during the update, when this
         // arranging function has returned and its locals are gone.
         auto inside = [&](const std::string& path) { return path.rfind(cfg.installDir + "/", 0) == 0; };
         failRename([=](const std::string& from, const std::string& to) { return inside(from) || inside(to); }, EROFS);
         // Copy and Remove have to refuse too. If only Rename failed, falling back on a copy could
         // still change the directory that is meant to be read-only.
         tables.file.Copy = [real, inside](const std::string& from, const std::string& to) -> core::Status {
           if (inside(to)) return core::Fail(core::Error::FromErrno("open " + to, EROFS));
           return real.Copy(from, to);
         };
         tables.file.Remove = [real, inside](const std::string& path) -> core::Status {
           if (inside(path)) return core::Fail(core::Error::FromErrno("remove " + path, EROFS));
           return real.Remove(path);
         };
       },
       fmt::format("rename {} {}: Read-only file system", Cached(v2), Exe())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: real functions, empty directories and the proper v2 on the server.
    // Then v1 is installed, so that there is an executable the failed update could damage.
    tables = {provider::file::Table::Default(), provider::sys::Table::WithClock(clock)};
    fs::remove_all(cfg.installDir);
    fs::remove_all(cfg.downloadDir);
    fs::create_directories(cfg.installDir);
    cdn.Put(v2.path, v2.bytes);
    auto p = New();
    ASSERT_OK(Set(*p, v1));

    c.arrange();
    p = New();  // with the arranged tables
    auto got = Set(*p, v2);
    ASSERT_FALSE(got);
    // Only the start is compared, because some texts end in words that are not ours, such as the
    // HTTP library's reason for a connection cut short.
    EXPECT_THAT(got.error().Message(), StartsWith(c.error));
    EXPECT_EQ(sha256Hex(testing::ReadFile(Exe())), v1.sum);
    EXPECT_EQ(p->Sum(), v1.sum);
    // (The read-only case's backup copy could not go back and is gone; so
    // is the release that could not go in.)
    std::vector<std::string> keep;
    if (c.name != "a read-only install directory") keep.push_back(CacheName(v1));
    EXPECT_THAT(strayFiles(cfg.downloadDir, keep), ::testing::IsEmpty());
  }
}

// A slow download tells how far it has come every ten seconds and how long
// it took.
TEST_F(ProgramTest, ALongDownloadLogsItsProgress) {
  const provider::file::Table real = provider::file::Table::Default();
  // Stands in for a transfer of 24 seconds without waiting for it. It keeps to what the caller
  // relies on: a real temporary file in `d`, the length announced before the first write, and a
  // hash fed with exactly the bytes written.
  tables.file.Download = [&](const std::string&, const std::string& d, const std::string& prefix, digest::Hash* hash,
                             const provider::file::DownloadWatch& watch)
      -> core::Result<std::pair<provider::file::FilePtr, std::int64_t>> {
    auto tmp = provider::file::CreateTemp(d, prefix);
    if (!tmp) return core::Fail(tmp.error());
    if (auto ok = watch.onLength(static_cast<std::int64_t>(v1.bytes.size())); !ok) return core::Fail(ok.error());
    // Rounded up so that four pieces always suffice: 1001 bytes go as 251, 251, 251 and 248. With
    // five pieces the times expected below would be wrong.
    const size_t piece = v1.bytes.size() / 4 + 1;
    std::int64_t written = 0;
    for (size_t at = 0; at < v1.bytes.size(); at += piece) {
      std::string part = v1.bytes.substr(at, piece);
      (void)(*tmp)->Write(part.data(), part.size());
      hash->Update(part);
      written += static_cast<std::int64_t>(part.size());
      clock.Advance(std::chrono::seconds(6));
      watch.onProgress(written);
    }
    return std::pair{*tmp, written};
  };
  auto p = New();
  ASSERT_OK(Set(*p, v1));
  const std::string total = ByteText(static_cast<double>(v1.bytes.size()));
  const std::string log = Log();
  // Pieces at 6, 12, 18 and 24 seconds: reports at 12 and 24.
  EXPECT_EQ(testing::CountOf(log, fmt::format("downloading {} version 1.0.0: ", kAgent)), 2u) << log;
  EXPECT_THAT(log, HasSubstr(fmt::format(" of {} (", total)));
  EXPECT_THAT(log, HasSubstr(fmt::format("download of {} version 1.0.0 took 24s ({}, ", kAgent, total)));
}

TEST_F(ProgramTest, RunChecksTheExecutableAndStartsTheAgentWithTheContract) {
  // An executable that is there but was never given a release is not run.
  testing::WriteFile(Exe(), v1.bytes);
  ::chmod(Exe().c_str(), 0700);
  auto p = New();
  // The sum is taken from the file found on disk. That alone does not permit a start: no version
  // has been recorded, which is what the refusal below says.
  EXPECT_EQ(p->Sum(), v1.sum);
  auto lock = tables.file.Open(dir.File("lock/tq-mysql-metrics_3"), O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(lock);
  auto env = provider::env::Table::Default().Read({"PATH=/usr/bin:/bin"});
  EXPECT_ERROR(p->Run({"--host-id=3"}, env, *lock),
               fmt::format("version (\"\") and/or checksum (\"{}\") missing for \"{}\"; noUpgrades=false size={} "
                           "exeMode=\"-rwx------\"",
                           v1.sum, Exe(), v1.bytes.size()));

  // A release, then an executable changed behind our back: installed again
  // (from the download endpoint, the cache having given its copy) and run.
  ASSERT_OK(Set(*p, v1));
  // The file keeps its name and mode and would run without complaint. Only the digest taken before
  // the start shows the change.
  testing::WriteFile(Exe(), "#!/bin/sh\nexit 0\n");
  auto started = p->Run({"--host-id=3"}, env, *lock);
  ASSERT_OK(started);
  const int pid = (*started)->Pid();
  EXPECT_THAT(Log(), HasSubstr(fmt::format("wrong signature for {}: {} wanted: {}", kAgent,
                                           sha256Hex("#!/bin/sh\nexit 0\n"), v1.sum)));
  EXPECT_EQ(sha256Hex(testing::ReadFile(Exe())), v1.sum);
  EXPECT_EQ(cdn.Requests(v1.path), 1) << "the release had only been recorded: nothing was cached";

  // The start-up log is read on the loop.
  ASSERT_TRUE(testing::Eventually([&] {
    (void)loop->RunReady();
    return testing::CountOf(Log(), "[tq-mysql-metrics_3 initlog] tq-mysql-metrics: started pid=") == 1;
  })) << Log();
  // What the agent was really given is read from the kernel's view of the process: standard input
  // and output on /dev/null, and the instance's lock file as descriptor 3.
  const std::string proc = fmt::format("/proc/{}/", pid);
  EXPECT_EQ(fs::read_symlink(proc + "fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc + "fd/1"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc + "fd/3"), dir.File("lock/tq-mysql-metrics_3"));
  // Arguments in cmdline end with a NUL each, the last one included. The first is the bare agent
  // name, not the path it was started from.
  EXPECT_EQ(testing::ReadFile(proc + "cmdline"), std::string(kAgent) + '\0' + "--host-id=3" + '\0');
  // The closing NUL belongs to the match, so a longer value that merely begins with streams:1 does
  // not pass.
  EXPECT_THAT(testing::ReadFile(proc + "environ"), HasSubstr(std::string("__TQ_SUPERVISOR=streams:1") + '\0'));
  EXPECT_TRUE(Stop(*started));
  EXPECT_TRUE(testing::Eventually([&] {
    (void)loop->RunReady();
    return initLogs.Open() == 0;
  })) << "the start-up log is closed with the agent";
}

// An installation holds the program's locks until it is kept or dropped:
// an agent started meanwhile (on another worker) waits, and then runs the
// release that was kept.
TEST_F(ProgramTest, AStartDuringAnInstallationWaitsForItsEnd) {
  auto p = New();
  ASSERT_OK(Set(*p, v1));
  auto lock = tables.file.Open(dir.File("lock/tq-mysql-metrics_3"), O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(lock);
  auto located = p->Retrieve(Wanted(v2));
  ASSERT_OK(located);
  auto installed = p->Install(*located, Wanted(v2));
  ASSERT_OK(installed);

  auto env = provider::env::Table::Default().Read({"PATH=/usr/bin:/bin"});
  // Run has to be on another thread, since it blocks until the installation ends and this thread
  // is the one that ends it.
  auto start = std::async(std::launch::async, [&] { return p->Run({"--host-id=3"}, env, *lock); });
  // A timeout is the wanted result: the start is still waiting after 100 ms. The ten seconds
  // further down are only a limit, so that a start that is never released shows up as a failure.
  EXPECT_EQ(start.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "started from an executable that may still be taken back";
  (*installed)->Commit();
  installed->reset();
  ASSERT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlocked\n" << Log();
  auto started = start.get();
  ASSERT_OK(started);
  // Read through /proc, which gives the file the process is executing, whatever the installed name
  // refers to by now.
  EXPECT_EQ(sha256Hex(testing::ReadFile(fmt::format("/proc/{}/exe", (*started)->Pid()))), v2.sum);
  EXPECT_TRUE(Stop(*started));
}

TEST_F(ProgramTest, CleanupRemovesCachedReleasesAndLeftOverDownloadsOfTheNamedPrograms) {
  fs::create_directories(cfg.downloadDir);
  // Removed are names made of a listed program, a dot and something more. A bare program name, a
  // name with a leading dot and an unlisted program all stay; tq-warden.fedcba matches but is on
  // the keep list.
  for (const char* name : {"tq-mysql-metrics.abcdef", "tq-mysql-metrics.tmp-123", "tq-os-metrics.123456",
                           "other.abcdef", ".tq-mysql-metrics", "tq-mysql-metrics", "tq-warden.fedcba"}) {
    testing::WriteFile(cfg.downloadDir + "/" + name, "x");
  }
  // The release a roll-back would go back to is kept.
  CleanupDownloadDir(cfg, {"tq-mysql-metrics", "tq-os-metrics", "tq-warden"}, {"tq-warden.fedcba"}, tables.file);
  std::vector<std::string> left = strayFiles(cfg.downloadDir, {});
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".tq-mysql-metrics", "other.abcdef", "tq-mysql-metrics", "tq-warden.fedcba"}));
  EXPECT_THAT(Log(), HasSubstr("cleaning up downloads directory"));

  cfg.downloadDir = dir.File("missing");
  CleanupDownloadDir(cfg, {"tq-mysql-metrics"}, {}, tables.file);  // nothing to do, nothing logged
  EXPECT_EQ(testing::CountOf(Log(), "cleaning up downloads directory"), 1u);
}

}  // namespace
}  // namespace tq::warden::supervisor

namespace tq::warden::supervisor {
namespace {

// Another account than ours: the attacker of these cases.
constexpr uid_t kOther = 65534;

TEST_F(ProgramTest, CleanupNeverDeletesThroughADirectoryAnotherUserControls) {
  // Giving files to another uid is a privileged call, so without root these cases could not be set
  // up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stage another user's files";
  // What the attacker points the clean-up at: a configuration directory
  // holding a file named like a cached release.
  const std::string victim = dir.File("etc");
  fs::create_directories(victim);
  // The name has the form of a cached release, program name, dot, suffix, so a clean-up that went
  // through the directory would delete it.
  testing::WriteFile(victim + "/tq-mysql-metrics.conf", "secret");
  struct Case {
    const char* name;
    std::function<std::string()> stage;  // the download directory as configured
  } cases[] = {
      {"a link to the victim, in a directory another user created",
       [&] {
         const std::string theirs = dir.File("theirs");
         fs::create_directories(theirs);
         EXPECT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
         fs::create_symlink(victim, theirs + "/download");
         // lchown changes the owner of the link itself; chown would follow it and give away the
         // victim directory instead.
         EXPECT_EQ(::lchown((theirs + "/download").c_str(), kOther, kOther), 0);
         return theirs + "/download";
       }},
      {"a link to the victim where the directory goes",
       [&] {
         fs::create_symlink(victim, dir.File("linked"));
         return dir.File("linked");
       }},
      {"a directory another user owns",
       [&] {
         const std::string owned = dir.File("owned");
         fs::create_directories(owned);
         testing::WriteFile(owned + "/tq-mysql-metrics.conf", "theirs");
         EXPECT_EQ(::chown(owned.c_str(), kOther, kOther), 0);
         return owned;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.downloadDir = c.stage();
    CleanupDownloadDir(cfg, {"tq-mysql-metrics"}, {}, tables.file);
    EXPECT_EQ(testing::ReadFile(victim + "/tq-mysql-metrics.conf"), "secret");
    // Looked up through the configured path, which also covers the third case, where the file at
    // stake is the one in the other user's own directory.
    EXPECT_TRUE(fs::exists(fs::path(cfg.downloadDir) / "tq-mysql-metrics.conf"));
    EXPECT_THAT(Log(), HasSubstr("not cleaning up downloads directory: unsafe directory"));
  }
  // Every mention is a refusal: no clean-up began.
  EXPECT_EQ(testing::CountOf(Log(), "cleaning up downloads directory"),
            testing::CountOf(Log(), "not cleaning up downloads directory"))
      << Log();
}

}  // namespace
}  // namespace tq::warden::supervisor

namespace tq::warden::supervisor {
namespace {

// The name started is the name digested: between the two, nobody but us may
// be able to change what it refers to.
TEST_F(ProgramTest, RunStartsOnlyAnExecutableNobodyElseCouldHaveChanged) {
  // The cases hand files and directories to another uid, which only root may do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stage another user's files";
  const uid_t other = 65534;
  auto lock = tables.file.Open(dir.File("lock/tq-mysql-metrics_4"), O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(lock);
  auto env = provider::env::Table::Default().Read({"PATH=/usr/bin:/bin"});
  const std::string genuine = dir.File("genuine");
  testing::WriteFile(genuine, v1.bytes);
  ::chmod(genuine.c_str(), 0755);
  // The two kinds of case end differently. A directory that others control makes the start fail,
  // since a new file there could be replaced too; a doubtful file in a good directory is replaced
  // by one of our own and started.
  struct Case {
    const char* name;
    std::function<void()> stage;
    std::string error;  // "" when the agent starts, from a file of ours with the release's digest
  } cases[] = {
      {"an install directory another user owns", [&] { ASSERT_EQ(::chown(cfg.installDir.c_str(), other, other), 0); },
       fmt::format("error starting {}: unsafe directory {}: owned by uid 65534", kAgent, cfg.installDir)},
      {"an install directory anyone can write", [&] { ASSERT_EQ(::chmod(cfg.installDir.c_str(), 0777), 0); },
       fmt::format("error starting {}: unsafe directory {}: writable by group or others (mode drwxrwxrwx)", kAgent,
                   cfg.installDir)},
      {"the genuine release through a link",
       [&] {
         // Reading through the link gives the right digest, so the digest alone would let this
         // pass. What the link points to could change after the check.
         fs::remove(Exe());
         fs::create_symlink(genuine, Exe());
       },
       ""},
      {"the genuine release in a file another user owns", [&] { ASSERT_EQ(::chown(Exe().c_str(), other, other), 0); },
       ""},
      {"the genuine release in a file others may write", [&] { ASSERT_EQ(::chmod(Exe().c_str(), 0777), 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also drops the owner and mode that the previous case gave the directory.
    fs::remove_all(cfg.installDir);
    fs::create_directories(cfg.installDir);
    ::chmod(cfg.installDir.c_str(), 0755);
    auto p = New();
    ASSERT_OK(Set(*p, v1));
    c.stage();
    auto started = p->Run({"--host-id=4"}, env, *lock);
    if (!c.error.empty()) {
      EXPECT_ERROR(started, c.error);
      continue;
    }
    ASSERT_OK(started);
    struct stat st {};
    // lstat does not follow links, so a link left in place would show as a link here and not as
    // the regular file behind it.
    ASSERT_EQ(::lstat(Exe().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be exactly
    // 0700 with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(sha256Hex(testing::ReadFile(fmt::format("/proc/{}/exe", (*started)->Pid()))), v1.sum);
    EXPECT_THAT(Log(), HasSubstr(fmt::format("installed {} not trusted, installing it again", kAgent)));
    EXPECT_TRUE(Stop(*started));
  }
}

}  // namespace
}  // namespace tq::warden::supervisor

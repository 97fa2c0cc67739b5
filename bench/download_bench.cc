// What bringing an agent release into place costs, beside what the same work
// costs with the standard tools, all on loopback:
//
//   install   SetRelease of a fresh program: download from tq-devapi with the
//             SHA-256 computed while writing, verification, move into the
//             cache, installation. Reference: `curl -o file` followed by
//             `openssl dgst -sha256 file` (two passes over the bytes).
//   digest    the SHA-256 of the installed executable, as Run checks it.
//             Reference: `openssl dgst -sha256`.
//   restart   the time from the first start of an agent that exits at once
//             (tq-sample-agent --exit-at-once) to its first restart, on real
//             processes and the real clock; the back-off makes it 100 ms.
//
// Figures are medians of interleaved rounds (ours, then the reference, each
// round), wall time. Exits 2 when a goal is missed.
//
//   download_bench [--size-mb N] [--rounds N]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/log/log.h"
#include "lib/rt/loop.h"
#include "lib/rt/threads.h"
#include "lib/rt/workers.h"
#include "testing/devapi_process.h"
#include "testing/recording_events.h"
#include "testing/temp_dir.h"
#include "warden/config/options.h"
#include "warden/supervisor/instance.h"
#include "warden/supervisor/program.h"

namespace {

using namespace tq;
using namespace tq::warden;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The install and digest goals are ratios to the time of the standard tools, while the restart
// goal is an absolute bound in milliseconds. figure::Met picks the comparison through its ratio
// flag.
constexpr double kInstallGoal = 1.3;
constexpr double kDigestGoal = 1.1;
constexpr double kRestartGoalMs = 110;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's samples in round order. For an even
// count it returns the upper of the two middle values: with 4 samples, the one at index 2. An
// empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The work returns nothing, so callers carry success out through a captured variable and check it
// after the clock has stopped.
double timed(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return seconds(Clock::now() - start);
}

// True only for exit status 0. std::system goes through a shell, so a timed call also includes
// starting that shell and the tools it runs.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A file that cannot be read yields the hex of an empty digest, not an error.
std::string sha256Hex(const std::string& path) {
  auto h = digest::NewSHA256();
  return digest::Hex(provider::file::Table::Default().Sum(path, *h).value_or(digest::Bytes{}));
}

// One object serves as both the program's and the instance's configuration. main fills in the
// paths before it builds the first program; the locks and the logs share lockDir.
struct benchConfig final : warden::config::ProgramConfig, warden::config::InstanceConfig {
  std::string AgentInstallDir() const override { return installDir; }
  std::string CDNURI() const override { return cdnURI; }
  std::string DownloadDir() const override { return downloadDir; }
  bool NoUpgrades() const override { return false; }
  std::string AppName() const override { return "tq-warden"; }
  std::string ConfigFiles() const override { return warden::config::kDefaultConfigFiles; }
  std::string LockDir() const override { return lockDir; }
  std::uint64_t LockPollInterval() const override { return 0; }
  std::string LogDir() const override { return lockDir; }
  std::string installDir, cdnURI, downloadDir, lockDir;
};

// The real program, with the agent told to exit at once and every start
// time kept.
class exitingProgram final : public supervisor::Program {
 public:
  explicit exitingProgram(supervisor::ProgramPtr real) : real_(std::move(real)) {}
  // The time is taken once the real Run has returned, and is recorded whether or not the start
  // succeeded. The lock covers only the append, so a caller of Starts() never waits for a process
  // being started.
  core::Result<supervisor::ProcessPtr> Run(const std::vector<std::string>& args, provider::env::EnvironPtr env,
                                           const provider::file::FilePtr& lockFile) override {
    std::vector<std::string> more = args;
    more.push_back("--exit-at-once");
    auto started = real_->Run(more, std::move(env), lockFile);
    std::lock_guard lock(mu_);
    starts_.push_back(Clock::now());
    return started;
  }
  // Returns a copy made under the lock, so main can poll it while further starts are being
  // appended.
  std::vector<Clock::time_point> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // From here on the calls are forwarded unchanged; only Run differs from the real program.
  std::string CDNPath() override { return real_->CDNPath(); }
  const std::string& FilePath() const override { return real_->FilePath(); }
  void FixCDNPath(const std::string& path) override { real_->FixCDNPath(path); }
  const std::string& Name() const override { return real_->Name(); }
  core::Result<bool> NeedsRelease(const supervisor::ReleaseSpec& want) override { return real_->NeedsRelease(want); }
  core::Result<std::string> Retrieve(const supervisor::ReleaseSpec& want) override { return real_->Retrieve(want); }
  core::Result<std::unique_ptr<supervisor::Installation>> Install(const std::string& located,
                                                                  const supervisor::ReleaseSpec& want) override {
    return real_->Install(located, want);
  }
  std::string Sum() override { return real_->Sum(); }
  std::string Version() override { return real_->Version(); }

 private:
  supervisor::ProgramPtr real_;
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
};

struct figure {
  std::string name;
  double ours, reference, goal;
  bool ratio;  // goal is a ratio to the reference; else an absolute bound in ms
  // With a reference of 1.0 s and a goal of 1.3, 1.2 s passes. For an absolute goal the reference
  // plays no part: 104 ms passes against 110.
  bool Met() const { return ratio ? ours <= reference * goal : ours <= goal; }
};

}  // namespace

int main(int argc, char** argv) {
  int sizeMb = 50, rounds = 5;
  // Flags are read in pairs, so a last flag without a value is ignored, as is an unknown one. atoi
  // turns text that is not a number into 0, which the check below rejects.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size-mb") sizeMb = std::atoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (sizeMb <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: download_bench [--size-mb N] [--rounds N]\n");
    return 2;
  }
  log::SetLevel(log::LogLevel::Error);

  testing::TempDir dir("download-bench");
  const std::string name = "tq-bench-agent";
  const std::string cdnPath = "/agents/1.0.0/" + name;
  const std::string release = dir.File("cdn" + cdnPath);
  // The copy of the sample agent further down goes into this same directory and relies on it
  // existing.
  fs::create_directories(fs::path(release).parent_path());
  {
    // The fixed seed gives the same bytes on each run. A block is 2^17 words of 8 bytes, or 1 MiB,
    // so the default size of 50 takes 50 writes.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(release, std::ios::binary);
    for (size_t written = 0; written < static_cast<size_t>(sizeMb) << 20; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // The stream went out of scope above, so the file is flushed and closed before it is hashed.
  const std::string sum = sha256Hex(release);
  // The sample agent, served too: the restart rounds install it.
  const std::string agentPath = "/agents/1.0.0/tq-sample-agent";
  fs::copy_file(TQ_SAMPLE_AGENT, dir.File("cdn" + agentPath));
  const std::string agentSum = sha256Hex(TQ_SAMPLE_AGENT);

  testing::DevApiProcess devapi(TQ_DEVAPI, dir.File("devapi"), dir.File("cdn"));
  if (!devapi.Ok()) {
    std::fprintf(stderr, "tq-devapi did not start\n");
    return 1;
  }
  benchConfig cfg;
  cfg.cdnURI = devapi.URL() + "/cdn";
  cfg.installDir = dir.File("bin");
  cfg.downloadDir = dir.File("download");
  cfg.lockDir = dir.File("lock");
  core::Clock& clock = core::SystemClock();
  supervisor::ProgramTables tables{provider::file::Table::Default(), provider::sys::Table::Default()};
  // The supervisor's runtime: its loop on a thread, a worker for the starts.
  rt::Threads threads;
  auto loop = rt::Loop::Make(clock);
  if (!loop) {
    std::fprintf(stderr, "no loop: %s\n", loop.error().Message().c_str());
    return 1;
  }
  rt::Workers workers(threads, 1, "worker");
  supervisor::Processes procs(provider::ps::Table::Default(), **loop);
  supervisor::ProgramLocks locks;
  supervisor::InitLogs initLogs(**loop);
  const supervisor::ProgramRuntime runtime{procs, locks, initLogs};
  // A stop request is what makes Run return. If the request comes before the callback is
  // registered, the callback runs at once in its constructor. Being declared after the loop, the
  // thread object is destroyed before it.
  rt::Thread loopThread = threads.Start("loop", [&loop](std::stop_token stop) {
    std::stop_callback end(stop, [&loop] { (*loop)->Stop(); });
    (*loop)->Run();
  });
  // Runs `fn` on the loop and waits for it.
  auto onLoop = [&loop](std::function<void()> fn) {
    // fn can be captured by reference because this function does not return until it has run. The
    // notification is captured by copy, so the posted task holds its own handle while it fires.
    core::Notification done;
    (*loop)->Post([&fn, done] {
      fn();
      done.Fire();
    });
    done.Wait();
  };
  const std::string url = cfg.cdnURI + cdnPath;
  const std::string copy = dir.File("reference");

  std::vector<double> install, installRef, sums, sumsRef, restarts;
  for (int round = 0; round < rounds; ++round) {
    // Emptying both directories, together with the new Program below, leaves no release from an
    // earlier round to reuse, so each round pays for a full download.
    fs::remove_all(cfg.installDir);
    fs::remove_all(cfg.downloadDir);
    fs::create_directories(cfg.installDir);
    auto program = supervisor::NewProgram(name, checksum::SHA256(), cfg, tables, runtime);
    bool ok = true;
    install.push_back(timed([&] { ok = program->SetRelease({sum, "1.0.0", cdnPath}).has_value(); }));
    if (!ok) {
      std::fprintf(stderr, "SetRelease failed\n");
      return 1;
    }
    // Removed outside the timed part; in the first round there is nothing to remove, which is not
    // an error.
    fs::remove(copy);
    installRef.push_back(timed([&] {
      // With -f an HTTP error makes curl fail, and && then skips openssl, so a failed download
      // ends the benchmark instead of counting as a quick one.
      ok = shell(fmt::format("curl -sf -o '{}' '{}' && openssl dgst -sha256 '{}' >/dev/null", copy, url, copy));
    }));
    if (!ok) {
      std::fprintf(stderr, "curl or openssl failed\n");
      return 1;
    }
    const std::string exe = program->FilePath();
    sums.push_back(timed([&] {
      auto h = digest::NewSHA256();
      ok = digest::Hex(tables.file.Sum(exe, *h).value_or(digest::Bytes{})) == sum;
    }));
    // Hashes the same installed file as the measurement above, but in a new process, whose start
    // is part of the figure.
    sumsRef.push_back(timed([&] { shell(fmt::format("openssl dgst -sha256 '{}' >/dev/null", exe)); }));

    // The first restart of an agent that exits at once.
    auto real = supervisor::NewProgram("tq-sample-agent", checksum::SHA256(), cfg, tables, runtime);
    // Installed before the instance exists, so the download is not part of the restart time.
    if (!real->SetRelease({agentSum, "1.0.0", agentPath})) {
      std::fprintf(stderr, "SetRelease of the sample agent failed\n");
      return 1;
    }
    auto agent = std::make_shared<exitingProgram>(real);
    testing::RecordingEvents events;
    // This round's own Threads, hiding the outer one. The sender is declared after it and the
    // events it refers to, so it is destroyed before both.
    rt::Threads threads;
    event::Sender sender(events, clock, threads);
    supervisor::InstanceTables itables{provider::file::Table::Default(), provider::env::Table::Default(),
                                       provider::ps::Table::Default(), provider::sys::Table::Default()};
    std::shared_ptr<supervisor::Instance> inst;
    // The instance is created, managed, unmanaged, killed and released on the loop's thread; main
    // reaches it only through onLoop.
    onLoop([&] {
      inst = supervisor::NewInstance("tq-sample-agent", 1, agent, nullptr, cfg, itables, sender,
                                     tq::warden::status::NoStatus(), {**loop, workers});
      inst->Manage();
    });
    // Polls until the second start is recorded, giving up after 500 waits of 2 ms, about a second,
    // which is some ten times the expected back-off.
    for (int i = 0; i < 500 && agent->Starts().size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    onLoop([&] { inst->Unmanage(); });
    auto starts = agent->Starts();
    if (starts.size() < 2) {
      std::fprintf(stderr, "the agent was not restarted\n");
      return 1;
    }
    // Both times are taken at the end of a start, so the difference covers the agent's short run,
    // the back-off and the second start. A gap of 0.104 s is stored as 104.
    restarts.push_back(seconds(starts[1] - starts[0]) * 1000);
    std::optional<core::Notification> gone;
    onLoop([&] { gone = inst->Kill(); });
    // main does the waiting, not the loop, which stays free to handle the end of the process. The
    // wait is limited to ten seconds.
    if (gone) gone->WaitFor(clock, std::chrono::seconds(10));
    // Drops main's reference on the loop, while the sender, tables and agent of this round still
    // exist.
    onLoop([&] { inst.reset(); });
  }

  // The restart's reference of 100 ms only feeds the printed ratio: 104 ms shows as 1.04, yet is
  // judged against the 110 ms bound.
  figure figures[] = {
      {fmt::format("download+verify+install of {} MiB (s)", sizeMb), median(install), median(installRef), kInstallGoal,
       true},
      {fmt::format("SHA-256 of the installed {} MiB (s)", sizeMb), median(sums), median(sumsRef), kDigestGoal, true},
      {"first restart of an agent that exits at once (ms)", median(restarts), 100, kRestartGoalMs, false},
  };
  bool met = true;
  std::printf("%-52s %10s %10s %8s %s\n", "", "ours", "reference", "ratio", "goal");
  for (const auto& f : figures) {
    std::string goal = f.ratio ? fmt::format("ratio <= {:.2f}", f.goal) : fmt::format("<= {:.0f} ms", f.goal);
    std::printf("%-52s %10.3f %10.3f %8.2f %s%s\n", f.name.c_str(), f.ours, f.reference, f.ours / f.reference,
                goal.c_str(), f.Met() ? "" : "  MISSED");
    // A single missed goal keeps this false, but the remaining rows are still printed.
    met = met && f.Met();
  }
  std::printf("(%d rounds; the restart's reference is the back-off's first wait)\n", rounds);
  // Status 2 is also what bad arguments return; a setup or a round that fails returns 1.
  return met ? 0 : 2;
}

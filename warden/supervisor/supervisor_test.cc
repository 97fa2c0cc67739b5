/*
 * Runs a supervisor through whole configuration cycles, and the agents' update on its own, against
 * fakes that share one journal, so that a test can check what was done and in which order. Harness
 * wires the fakes into the constructor slots, options and tables; its Drive runs ready loop
 * callbacks and worker jobs by turns and, when both are idle, jumps the fake clock to the loop's
 * next deadline. A test sets options, slots and tweaks before Start, which copies them, while the
 * agent list and the configuration may change between cycles. Results are read from the journal,
 * the captured log, the phase and the stop report.
 */
#include "warden/supervisor/supervisor.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/text.h"
#include "lib/log/capture.h"
#include "testing/fake_clock.h"
#include "testing/manual_executor.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "warden/config/options.h"
#include "warden/supervisor/update.h"

namespace tq::warden::supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The OS host that the supervisor asks for. Records with this host are OS agents, the other tests'
// hosts (7, 8) stand for discovered ones, and fakeAgents::List fails the test when asked for a
// different host.
constexpr std::uint64_t kHost = 5;
// The hex digest of the running executable. The fake own process, the fake own program and
// ownRecord share it by default, so a self-update starts when a test names another sum, such as
// "beef".
const std::string kOwnSum = "5a5a";

// A log of what the fakes were asked, shared by all of them.
struct journal {
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so that a caller can walk it while fakes go on adding
  // lines. Has and Count go through it and must not hold mu themselves: the mutex is not
  // recursive.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool Has(const std::string& line) {
    auto all = Lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  size_t Count(const std::string& line) {
    auto all = Lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A process that dies the moment it is killed. Without a sum its digest fails, which is how a test
// makes an agent that cannot be checked.
class fakeProcess final : public Process {
 public:
  fakeProcess(journal& j, int pid, std::vector<std::string> args, std::optional<std::string> sum)
      : j_(j), pid_(pid), args_(std::move(args)), sum_(std::move(sum)) {}
  const std::vector<std::string>& Args() const override { return args_; }
  std::string BaseName() const override { return args_.at(0); }
  bool IsAlive() override { return !exited_; }
  // The notification has already fired when it is returned, so whoever waits for the exit goes on
  // without the clock having to move.
  core::Notification Kill() override {
    j_.Add(fmt::format("kill pid {}", pid_));
    exited_ = true;
    core::Notification gone;
    gone.Fire();
    return gone;
  }
  // Runs the callback at once for a process that has exited. For a living one the callback is not
  // kept, so a later Kill does not run it.
  void OnExit(std::function<void()> fn) override {
    if (exited_) fn();
  }
  bool Exited() const override { return exited_; }
  std::string ExitText() const override { return "unknown"; }
  const std::string& Name() const override { return args_.at(0); }
  int Pid() const override { return pid_; }
  // Decodes the hex text into raw bytes, as a real digest would give: "abcd" becomes the two bytes
  // ab and cd, which the supervisor logs as "abcd" again. Text that is not hex gives an empty
  // digest rather than an error.
  core::Result<digest::Bytes> Sum(digest::Hash&) override {
    if (!sum_) return core::Fail("permission denied");
    std::string bytes = core::HexDecode(*sum_).value_or("");
    return digest::Bytes(bytes.begin(), bytes.end());
  }

 private:
  journal& j_;
  int pid_;
  std::vector<std::string> args_;
  std::optional<std::string> sum_;
  bool exited_ = false;
};

// Needs a release when asked for another sum than it has; fails to locate
// or to install when told to.
class fakeProgram final : public Program {
 public:
  fakeProgram(journal& j, std::string name, std::string sum) : j_(j), name_(std::move(name)), sum_(std::move(sum)) {}
  std::optional<std::string> locateError, installError;

  std::string CDNPath() override { return cdnPath_; }
  const std::string& FilePath() const override { return name_; }
  void FixCDNPath(const std::string& path) override { cdnPath_ = path; }
  const std::string& Name() const override { return name_; }
  std::string Sum() override {
    std::lock_guard lock(mu_);
    return sum_;
  }
  std::string Version() override { return ""; }
  core::Result<ProcessPtr> Run(const std::vector<std::string>&, provider::env::EnvironPtr,
                               const provider::file::FilePtr&) override {
    return core::Fail("fake programs run nothing");
  }

  // Compares checksums and ignores the version, so a record with version 2.0.0 and the present sum
  // needs nothing. The "set" line is written on each question, whatever the answer: it marks a
  // check, not an installation.
  core::Result<bool> NeedsRelease(const ReleaseSpec& want) override {
    j_.Add(fmt::format("set {} {} {}", name_, want.version, want.sum));
    return Sum() != want.sum;
  }
  // Counts the call before it can fail, so failed attempts are in retrieves too. The error is
  // retold as ErrVerification because the update names the failed step by it ("verification").
  core::Result<std::string> Retrieve(const ReleaseSpec& want) override {
    ++retrieves;
    if (locateError && (failingSum.empty() || want.sum == failingSum))
      return core::Fail(ErrVerification.Retold(*locateError));
    return "located " + want.sum;
  }
  std::atomic<int> retrieves{0};
  std::string failingSum;  // empty: every release fails to locate when told to
  // A failing installation writes its own "rolled back" line, as there is no object to do it. A
  // successful one changes nothing yet: the new sum is in force after Commit, which lets the
  // update install several programs and then keep or drop them together.
  core::Result<std::unique_ptr<Installation>> Install(const std::string&, const ReleaseSpec& want) override {
    if (installError) {
      j_.Add("rolled back " + name_);
      return core::Fail(*installError);
    }
    return std::unique_ptr<Installation>(std::make_unique<installation>(*this, want));
  }

 private:
  // One installation not yet decided. Destroying it without Commit counts as a roll-back, so when
  // program b fails to install, dropping the object of program a is what writes "rolled back a".
  // It refers to its program, which must outlive it.
  class installation final : public Installation {
   public:
    installation(fakeProgram& p, ReleaseSpec want) : p_(p), want_(std::move(want)) {}
    ~installation() override {
      if (!kept_) p_.j_.Add("rolled back " + p_.name_);
    }
    // From here Sum answers with the new release, so the next NeedsRelease for the same sum is
    // false. The journal's lock is taken while the program's is held; NeedsRelease has let go of
    // the journal before it asks for the sum, so the two are not taken in the opposite order.
    void Commit() override {
      kept_ = true;
      std::lock_guard lock(p_.mu_);
      p_.sum_ = want_.sum;
      p_.cdnPath_ = want_.cdnPath;
      p_.j_.Add(fmt::format("installed {} {}", p_.name_, want_.version));
    }

   private:
    fakeProgram& p_;
    const ReleaseSpec want_;
    bool kept_ = false;
  };

  journal& j_;
  const std::string name_;
  std::mutex mu_;
  std::string sum_, cdnPath_;
};

// An instance without a process life of its own: it notes the orders it gets and switches
// managed_. It must be held by a shared_ptr, since View hands out shared_from_this.
class fakeInstance final : public Instance, public std::enable_shared_from_this<fakeInstance> {
 public:
  fakeInstance(journal& j, std::string name, std::uint64_t host, ProcessPtr proc)
      : j_(j), name_(std::move(name)), host_(host), proc_(std::move(proc)) {
    // The pid is added when the instance is made around an adopted process, for example "new
    // tq-mysql-metrics(7) with pid 101"; an instance that starts afresh gives "new
    // tq-mysql-metrics(7)". Tests tell the two cases apart by this text.
    j_.Add(fmt::format("new {}({}){}", name_, host_, proc_ ? fmt::format(" with pid {}", proc_->Pid()) : ""));
  }
  std::uint64_t HostID() const override { return host_; }
  const std::string& Name() const override { return name_; }
  bool Managed() override { return managed_; }
  core::Result<int> Pid() override { return 1; }
  std::optional<core::Notification> Kill() override {
    note("kill");
    managed_ = false;
    core::Notification gone;
    gone.Fire();
    return gone;
  }
  void Manage() override {
    managed_ = true;
    note("manage");
  }
  void Restart() override { note("restart"); }
  void Unmanage() override {
    managed_ = false;
    note("unmanage");
  }
  InstanceState State() const override { return managed_ ? InstanceState::kRunning : InstanceState::kStopped; }
  // Calls back before returning, as the agent counts as gone at once. The caller's code therefore
  // runs inside its own call to WhenGone.
  void WhenGone(std::function<void()> fn) override { fn(); }
  std::shared_ptr<InstanceSafe> View() override { return shared_from_this(); }

 private:
  void note(const std::string& what) { j_.Add(fmt::format("{} {}({})", what, name_, host_)); }
  journal& j_;
  const std::string name_;
  const std::uint64_t host_;
  ProcessPtr proc_;
  std::atomic<bool> managed_{false};
};

class fakeAgents final : public apiclient::AgentsService {
 public:
  // Sets what each later List returns, until it is replaced. The supervisor sees a change at its
  // next poll, so a test calls this and then drives the loop.
  void Answer(std::vector<apiclient::Agent> agents) {
    std::lock_guard lock(mu_);
    answer_ = apiclient::Answer<apiclient::AgentList>{apiclient::AgentList{std::move(agents), 0}, std::nullopt};
  }
  // The answer of a host that was switched off: an error together with the response, whose status
  // 401 and reason header tell it from a passing failure such as a lost connection.
  void Deactivated() {
    apiclient::ApiResponse r;
    r.StatusCode = 401;
    r.Header.emplace("X-TQ-Status-Reason", "deactivated");
    std::lock_guard lock(mu_);
    answer_ = apiclient::Answer<apiclient::AgentList>{core::Fail("401 Unauthorized"), r};
  }
  int Lists() const { return lists_; }

  // Counts the request when the job runs, not when the supervisor queues it. With the workers held
  // back, Lists therefore stays unchanged although the phase is already Listing.
  apiclient::Answer<apiclient::AgentList> List(std::uint64_t host, const std::string&) override {
    EXPECT_EQ(host, kHost);
    ++lists_;
    std::lock_guard lock(mu_);
    return answer_;
  }
  apiclient::Done CheckIn(std::uint64_t, const std::string&, const apiclient::AgentStatus&) override { return no(); }
  apiclient::Answer<apiclient::StringMap> GetConfig(std::uint64_t, const std::string&) override {
    return no<apiclient::StringMap>();
  }
  apiclient::Answer<apiclient::StringMap> GetCurrentConfig(std::uint64_t, const std::string&) override {
    return no<apiclient::StringMap>();
  }
  apiclient::Answer<std::vector<apiclient::Command>> ListCommands(std::uint64_t, const std::string&) override {
    return no<std::vector<apiclient::Command>>();
  }
  apiclient::Answer<apiclient::StringMap> Put(std::uint64_t, const std::vector<apiclient::Agent>&) override {
    return no<apiclient::StringMap>();
  }
  apiclient::Done ReportConfig(std::uint64_t, const std::string&, const apiclient::ConfigData&) override {
    return no();
  }
  apiclient::Done SendLog(std::uint64_t, const std::string&, std::uint64_t, const std::string&) override {
    return no();
  }
  apiclient::Done SendProfile(std::uint64_t, const std::string&, const std::string&, const std::string&) override {
    return no();
  }
  apiclient::Done UpdateCommand(std::uint64_t, const std::string&, const apiclient::Command&) override { return no(); }

 private:
  // Fails the calls the supervisor is not expected to need here. Without a template argument it
  // gives an Answer of void, which is what the methods returning Done hand on.
  template <class T = void>
  static apiclient::Answer<T> no() {
    return {core::Fail("not in this test"), std::nullopt};
  }
  std::mutex mu_;
  apiclient::Answer<apiclient::AgentList> answer_{apiclient::AgentList{}, std::nullopt};
  std::atomic<int> lists_{0};
};

// Read through a reference for as long as the supervisor lives, so a change of a field after Start
// takes effect, unlike a change of the options.
struct testConfig final : config::SupervisorConfig {
  std::string AgentInstallDir() const override { return installDir; }
  std::string CDNURI() const override { return "http://127.0.0.1:9/"; }
  std::string DownloadDir() const override { return downloadDir; }
  bool NoUpgrades() const override { return noUpgrades; }
  std::string AppName() const override { return "tq-warden"; }
  std::string ConfigFiles() const override { return config::kDefaultConfigFiles; }
  std::string LockDir() const override { return "/nonexistent"; }
  std::uint64_t LockPollInterval() const override { return 0; }
  std::string LogDir() const override { return "/nonexistent"; }
  std::string BinSet() const override { return ""; }
  // The default interval first, then the one in force. The first stays at one second, so setting
  // effectivePoll to 2 looks like a held interval, and setting it back to 1 is logged as a return
  // to the default.
  std::pair<core::Duration, core::Duration> ConfigPollInterval() const override {
    return {std::chrono::seconds(1), std::chrono::seconds(effectivePoll.load())};
  }
  bool ForbidRestarts() const override { return false; }
  bool HealthCheck() const override { return false; }
  void SetConfigPollIntervalHold(core::Duration) override {}
  // The release running now. A self-update that is taken back installs this version with kOwnSum,
  // hence the journal line "set tq-warden 1.0.0 5a5a".
  std::string Version() const override { return "1.0.0"; }

  std::string installDir, downloadDir;
  bool noUpgrades = false;
  std::atomic<int> effectivePoll{1};  // seconds
};

class fakeService final : public service::Service {
 public:
  explicit fakeService(journal& j) : j_(j) {}
  void Init() override {}
  void Start() override { j_.Add("services start"); }
  void Stop() override { j_.Add("services stop"); }

 private:
  journal& j_;
};

// A running agent whose default sum is the one fake agent programs start with, so nothing has to
// be installed for it. An empty sum makes a record the supervisor rejects.
apiclient::Agent record(const std::string& name, std::uint64_t host, const std::string& sum = "aa11") {
  apiclient::Agent a;
  a.Agent = name;
  a.TargetHost = host;
  a.ChecksumSha256 = sum;
  a.Version = "1.2.3";
  a.CDNPath = "/agents/" + name;
  a.Running = true;
  return a;
}

// The supervisor's own record. Its version, 2.0.0, differs from the running 1.0.0 on purpose: with
// the same checksum this must not start a self-update.
apiclient::Agent ownRecord(const std::string& sum = kOwnSum) {
  auto a = record("tq-warden", kHost, sum);
  a.Version = "2.0.0";
  return a;
}

// A supervisor over fakes on a loop; the test moves the clock and runs the
// workers' jobs.
struct Harness {
  Harness() {
    cfg.installDir = dir.File("bin");
    cfg.downloadDir = dir.File("download");
    // The slots capture this and look at the harness when they are called. Fields such as found,
    // tweaks and ownDigest can thus be set after construction, though the slots themselves are
    // copied at Start, and the harness must stay where it was built.
    make.NewInstance = [this](std::string name, std::uint64_t host, ProgramPtr, ProcessPtr proc) {
      return std::make_shared<fakeInstance>(j, std::move(name), host, std::move(proc));
    };
    make.NewProgram = [this](std::string name, const checksum::HashFactory&) -> ProgramPtr {
      auto p = std::make_shared<fakeProgram>(j, name, name == "tq-warden" ? kOwnSum : "aa11");
      // A tweak is applied before the supervisor gets the program, so the very first retrieval or
      // installation can already fail.
      if (auto tweak = tweaks.find(name); tweak != tweaks.end()) tweak->second(*p);
      programs[name] = p;
      return p;
    };
    // Gives a process with the digest in ownDigest whatever the pid is; the supervisor learns the
    // sum of its running executable this way.
    make.FindProcess = [this](int pid) -> core::Result<ProcessPtr> {
      return ProcessPtr(std::make_shared<fakeProcess>(j, pid, std::vector<std::string>{"tq-warden"}, ownDigest));
    };
    // Notes which paths were searched and returns found unfiltered. A test that fills found
    // decides alone what an earlier copy left running.
    make.FindProcsByName = [this](int, const std::vector<std::string>& names) {
      searched = names;
      return found;
    };
    opts.hostID = kHost;
    // A fake year, so that clock jumps in ordinary tests are not taken for a stall and the
    // watchdog's deadline stays behind the poll's in NextDeadline. The test of the wedged cycle
    // sets its own limit.
    opts.stallLimit = std::chrono::hours(24 * 365);
    // Without a random part the back-off waits are exact (1 s, 2 s, 4 s and so on), which the
    // tests rely on when they count attempts and compare the logged waits.
    opts.jitter = [] { return 0.0; };
    opts.osAgents = {"tq-os-metrics"};
    opts.otherAgents = {"tq-mysql-metrics", "tq-mysql-query"};
    opts.onCommand = [this](std::uint64_t host, const std::string& agent) {
      j.Add(fmt::format("command {}({})", agent, host));
    };
    // Each handover fails, so the tests see the way back: services started again, the old release
    // put back, agents managed. A test of a successful one has to replace this slot before Start.
    opts.restart = [this](const std::string& path, const std::string& sum, const std::string& version, bool, bool) {
      j.Add(fmt::format("restart {} {} {}", path, sum, version));
      return core::Status(core::Fail("the new copy did not report"));
    };
    opts.services = std::make_shared<service::Set>(threads);
    opts.services->Add(std::make_shared<fakeService>(j));
    opts.stopped = [this](const StopReport& report) { stopped = report; };
    tables.sys = provider::sys::Table::WithClock(clock);
  }
  ~Harness() {
    // Nothing to do when the supervisor was never started, was dropped by the test or has already
    // stopped. Otherwise it is stopped while loop, workers and fakes still exist, leaving the
    // agents alone.
    if (!sup || stopped) return;
    sup->Stop(false, "test over");
    EXPECT_TRUE(Drive([&] { return stopped.has_value(); }));
  }

  Supervisor& Start() {
    // Options, tables and constructors are passed by value, so later changes to them in the
    // harness do not reach the supervisor; the configuration, the agents service, the loop and the
    // workers are shared with it.
    sup = NewSupervisor(opts, cfg, agents, tables, make, {*loop, workers});
    EXPECT_OK(sup->Start());
    return *sup;
  }
  // Runs what is ready on the loop and the workers until nothing is.
  void Settle() {
    // A job's result comes back as a loop callback, which may queue the next job, so both sides
    // are run until a pass finds neither with work. The clock stands still here. The bound turns
    // an endless exchange into a test failure instead of a hang.
    for (int i = 0; i < 1000; ++i) {
      if (loop->RunReady() + (runJobs ? workers.RunPending() : 0) == 0) return;
    }
    ADD_FAILURE() << "never settles";
  }
  // Settles, and moves the clock to the loop's next deadline, until `done`
  // holds (at most a fake hour).
  bool Drive(const std::function<bool()>& done) {
    // Fixed at the call, so a condition that never comes true ends the wait after a fake hour of
    // polls instead of polling for ever.
    const core::TimePoint until = clock.Now() + std::chrono::hours(1);
    while (true) {
      Settle();
      if (done()) return true;
      // With no deadline left, nothing could happen however far the clock moved, so the wait is
      // given up at once.
      auto next = loop->NextDeadline();
      if (!next || *next > until) return false;
      // A deadline may already have passed when the test moved the clock itself; the maximum keeps
      // time from running backwards.
      clock.Set(std::max(*next, clock.Now()));
    }
  }
  // Runs cycles until `n` more agent lists were answered and the last cycle
  // has ended.
  bool Cycles(int n) {
    const int target = agents.Lists() + n;
    return Drive([&] { return agents.Lists() >= target && sup->Phase() == CyclePhase::kIdle; });
  }
  std::shared_ptr<fakeProgram> Program(const std::string& name) {
    // Null for a program that was never made. The count comes first because indexing the map would
    // add an empty entry.
    return programs.count(name) ? programs[name] : nullptr;
  }
  // The phases the cycles went through, from the debug log.
  std::vector<std::string> Phases() {
    // Takes the target of each transition: a log line ending in "] supervisor: Idle -> Listing"
    // adds "Listing". The transitions are logged at debug level, which is why the capture below is
    // set to it.
    std::vector<std::string> phases;
    const std::string log = capture.Text();
    const std::string mark = "] supervisor: ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const size_t arrow = log.find(" -> ", at);
      phases.push_back(log.substr(arrow + 4, log.find('\n', arrow) - arrow - 4));
    }
    return phases;
  }

  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  testing::TempDir dir{"supervisor"};
  testing::FakeClock clock;
  std::unique_ptr<rt::Loop> loop = *rt::Loop::Make(clock);
  testing::ManualExecutor workers;
  rt::Threads threads;
  journal j;
  testConfig cfg;
  fakeAgents agents;
  Options opts;
  SupervisorTables tables{provider::file::Table::Default(), provider::env::Table::Default(),
                          provider::ps::Table::Default(), provider::sys::Table::Default()};
  Constructors make;
  std::map<std::string, std::shared_ptr<fakeProgram>> programs;
  std::map<std::string, std::function<void(fakeProgram&)>> tweaks;
  std::optional<std::string> ownDigest = kOwnSum;  // hex; none: the digest fails
  std::vector<ProcessPtr> found;
  std::vector<std::string> searched;
  std::optional<StopReport> stopped;
  bool runJobs = true;  // false: the workers' jobs wait
  // Declared last and so destroyed first: the supervisor refers to the loop, the workers, the
  // configuration and the fakes above, which must still be there when it goes.
  SupervisorPtr sup;
};

TEST(Supervisor, ReconcilesInstancesWithTheAgentList) {
  Harness h;
  auto metrics7 = record("tq-mysql-metrics", 7);
  h.agents.Answer({ownRecord(), record("tq-os-metrics", kHost), metrics7, record("tq-mysql-query", 7)});
  Supervisor& sup = h.Start();
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("manage tq-mysql-query(7)") && h.j.Has("manage tq-os-metrics(5)"); }))
      << h.capture.Text();
  for (const char* line : {"new tq-os-metrics(5)", "new tq-mysql-metrics(7)", "manage tq-os-metrics(5)",
                           "manage tq-mysql-metrics(7)", "set tq-mysql-metrics 1.2.3 aa11"}) {
    EXPECT_TRUE(h.j.Has(line)) << line;
  }
  EXPECT_THAT(h.capture.Text(), HasSubstr("all agents are up to date"));
  EXPECT_THAT(h.capture.Text(), HasSubstr("creating new instance tq-mysql-query(7)"));
  auto phases = h.Phases();
  // More cycles may have run by now, so the list is cut to the first one. The minimum keeps a
  // shorter list from being padded with empty strings, which would blur the message of a failure.
  phases.resize(std::min<size_t>(phases.size(), 6));
  // The first cycle has no HandingOver, as the own checksum matches, and no StoppingAgents, as no
  // process was found and no instance has to go.
  EXPECT_THAT(phases, ElementsAre("Idle", "Listing", "CheckingSelf", "Adopting", "Updating", "Idle"));
  // Four records but three instances: the supervisor's own record drives its self-check and does
  // not become an agent.
  EXPECT_EQ(sup.Instances().size(), 3u);
  EXPECT_THAT(h.searched,
              UnorderedElementsAre(h.cfg.installDir + "/tq-os-metrics", h.cfg.installDir + "/tq-mysql-metrics",
                                   h.cfg.installDir + "/tq-mysql-query"))
      << "the install directory's agents are searched (the directory does not exist: its text as given)";
  auto inst = sup.GetInstance(7, "tq-mysql-metrics");
  ASSERT_OK(inst);
  EXPECT_EQ((*inst)->Name(), "tq-mysql-metrics");
  EXPECT_TRUE(sup.IsOsAgent("tq-warden"));
  EXPECT_TRUE(sup.IsOsAgent("tq-os-metrics"));
  EXPECT_FALSE(sup.IsOsAgent("tq-mysql-metrics"));

  // Next answer: one instance gone, one new, a restart and commands.
  metrics7.NeedsRestart = true;
  auto metrics8 = record("tq-mysql-metrics", 8);
  metrics8.CommandsPending = 1;
  metrics8.NeedsRestart = true;  // new anyway: not restarted on top
  // tq-mysql-query(7) is missing from this answer, which alone is enough to have its instance
  // killed and removed. The agent of host 8 uses the same program as that of host 7 but gets an
  // instance of its own, as instances go by agent and host.
  h.agents.Answer({ownRecord(), record("tq-os-metrics", kHost), metrics7, metrics8});
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("command tq-mysql-metrics(8)"); })) << h.capture.Text();
  EXPECT_TRUE(h.j.Has("kill tq-mysql-query(7)"));
  EXPECT_TRUE(h.j.Has("restart tq-mysql-metrics(7)"));
  EXPECT_FALSE(h.j.Has("restart tq-mysql-metrics(8)"));
  EXPECT_THAT(h.capture.Text(), HasSubstr("removing instance tq-mysql-query(7)"));
  EXPECT_ERROR(sup.GetInstance(7, "tq-mysql-query"), "unknown instance");
  EXPECT_FALSE(h.Program("tq-mysql-query") == nullptr) << "made once";
}

// A failure nobody expected ends the loop (the exception leaves it, and the
// loop's owner reports it): a failure, not a stop, so that the program
// ends and the service manager starts it again.
TEST(Supervisor, AnUnexpectedFailureOfTheLoopIsReportedAsOne) {
  Harness h;
  // Replaced before Start, which copies the slots. The exception is thrown on the loop's thread
  // while the cycle creates instances, and so comes out of Drive.
  h.make.NewInstance = [](std::string, std::uint64_t, ProgramPtr, ProcessPtr) -> std::shared_ptr<Instance> {
    throw std::runtime_error("instance table corrupted");
  };
  h.agents.Answer({ownRecord(), record("tq-os-metrics", kHost)});
  Supervisor& sup = h.Start();
  std::string what;
  try {
    (void)h.Drive([] { return false; });
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  ASSERT_EQ(what, "instance table corrupted");
  // The test plays the loop's owner: it caught the exception and tells the supervisor. Without
  // this call Wait would block, as no further callback would end the supervisor.
  sup.Failed(what);
  const StopReport report = sup.Wait();
  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(*report.failure, "supervisor main loop failed: instance table corrupted");
  EXPECT_FALSE(report.serviceStop);
  EXPECT_THAT(h.capture.Text(), HasSubstr("supervisor main loop failed: instance table corrupted"));
  // With sup empty the harness's destructor returns early, instead of asking for a stop and
  // driving the loop that has just thrown.
  h.sup.reset();
}

// The polls come on whole seconds: started half way through a second, the
// first poll comes at the next whole second, then one poll interval after
// each cycle's end.
TEST(Supervisor, TheFirstPollComesOnTheNextWholeSecond) {
  Harness h;
  const core::TimePoint start = core::TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(500));
  h.clock.Set(start);
  h.cfg.effectivePoll = 3;
  h.agents.Answer({ownRecord()});
  h.Start();
  h.Settle();
  // Settle is used here rather than Drive, which would jump to the poll before the deadline could
  // be looked at. From half past a second, the next whole second is 500 ms away.
  EXPECT_EQ(h.loop->NextDeadline(), start + std::chrono::milliseconds(500));
  EXPECT_EQ(h.agents.Lists(), 0);
  h.clock.Advance(std::chrono::milliseconds(500));
  h.Settle();
  EXPECT_EQ(h.agents.Lists(), 1) << h.capture.Text();
  EXPECT_EQ(h.sup->Phase(), CyclePhase::kIdle);
  // The fake cycle takes no clock time, so it ends at start + 500 ms, and an interval of 3 s puts
  // the next poll at start + 3500 ms.
  EXPECT_EQ(h.loop->NextDeadline(), start + std::chrono::milliseconds(3500));
}

TEST(Supervisor, EmptyAndPartialAnswers) {
  Harness h;
  auto off = record("tq-mysql-metrics", 7);
  // Neither a running agent nor the supervisor's own record is left, and the answer counts as
  // empty. Commands for the supervisor itself are still looked for, which is what the test waits
  // for.
  off.Running = false;
  h.agents.Answer({off});
  h.Start();
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("command tq-warden(5)"); })) << h.capture.Text();
  EXPECT_THAT(h.capture.Text(), HasSubstr("empty config received"));

  // A held poll interval (registration) is logged when it takes effect and
  // when it ends.
  h.cfg.effectivePoll = 2;
  ASSERT_TRUE(h.Drive([&] {
    // The line break in the searched text ties the match to the end of the line, so the new
    // interval must stand there without the default mark.
    return testing::CountOf(h.capture.Text(), "config poll interval changed from 1s[default] to 2s\n") > 0;
  })) << h.capture.Text();
  h.cfg.effectivePoll = 1;
  ASSERT_TRUE(h.Drive([&] {
    return testing::CountOf(h.capture.Text(), "config poll interval changed from 2s to 1s[default]\n") > 0;
  })) << h.capture.Text();

  // A rejected record beside the supervisor's: only the supervisor's part.
  h.agents.Answer({ownRecord(), record("tq-mysql-metrics", 7, "")});
  ASSERT_TRUE(h.Drive([&] {
    return testing::CountOf(h.capture.Text(), "skipping other agents due to config errors") > 0;
  })) << h.capture.Text();
  // The record without a checksum is not made into an instance, even though the supervisor's own
  // record beside it is good and is acted on.
  EXPECT_FALSE(h.j.Has("new tq-mysql-metrics(7)"));
}

TEST(Supervisor, AdoptsAgentsOfAnEarlierCopyAndStopsThoseItCannotCheck) {
  Harness h;
  // Three cases: pid 101 names host 7, which is wanted, and is adopted; 102 names no host, so it
  // cannot be matched to an instance and is left alone; 103 has no readable digest and is killed.
  // The digest "abcd" of 101 differs from the wanted "aa11", and it is adopted all the same.
  h.found = {
      std::make_shared<fakeProcess>(h.j, 101, std::vector<std::string>{"tq-mysql-metrics", "--host-id=7"}, "abcd"),
      std::make_shared<fakeProcess>(h.j, 102, std::vector<std::string>{"tq-mysql-metrics"}, "abcd"),
      std::make_shared<fakeProcess>(h.j, 103, std::vector<std::string>{"tq-mysql-query", "-v", "--host-id=9x"},
                                    std::nullopt)};
  h.agents.Answer({ownRecord(), record("tq-mysql-metrics", 7)});
  h.Start();
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("manage tq-mysql-metrics(7)"); })) << h.capture.Text();
  EXPECT_TRUE(h.j.Has("new tq-mysql-metrics(7) with pid 101"));
  EXPECT_FALSE(h.j.Has("restart tq-mysql-metrics(7)")) << "an adopted agent keeps running";
  EXPECT_TRUE(h.j.Has("kill pid 103"));
  EXPECT_FALSE(h.j.Has("kill pid 102"));
  const std::string log = h.capture.Text();
  EXPECT_THAT(log, HasSubstr("found tq-mysql-metrics pid 101 (abcd)"));
  EXPECT_THAT(log, HasSubstr("skipping tq-mysql-metrics with pid 102"));
  EXPECT_THAT(log, HasSubstr("unable to check pid 103 (tq-mysql-query); terminating"));
  EXPECT_THAT(log, HasSubstr("checksum attempt returned: permission denied"));
}

TEST(Supervisor, ADeactivatedHostStopsEverything) {
  Harness h;
  h.agents.Answer({ownRecord(), record("tq-mysql-metrics", 7)});
  Supervisor& sup = h.Start();
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("manage tq-mysql-metrics(7)"); }));
  h.agents.Deactivated();
  ASSERT_TRUE(h.Drive([&] { return testing::CountOf(h.capture.Text(), "supervisor stopped") > 0; }))
      << h.capture.Text();
  StopReport report = sup.Wait();
  // The supervisor asks for the full stop itself: serviceStop is true although no one called Stop,
  // so the agents are killed too. An ordinary API failure must not end up here.
  EXPECT_TRUE(report.serviceStop);
  EXPECT_EQ(report.reason, "unauthorized");
  EXPECT_TRUE(h.j.Has("kill tq-mysql-metrics(7)"));
  EXPECT_TRUE(h.j.Has("services stop"));
  EXPECT_THAT(h.capture.Text(), HasSubstr("access unauthorized; stopping service"));
}

// A supervisor release that differs from the running executable is
// installed and handed over to; when the handover fails, everything goes
// back: services, instances, the executable.
TEST(Supervisor, AFailedSelfUpdateRevertsEverything) {
  Harness h;
  h.agents.Answer({ownRecord(), record("tq-mysql-metrics", 7)});
  h.Start();
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("manage tq-mysql-metrics(7)"); }));

  h.agents.Answer({ownRecord("beef"), record("tq-mysql-metrics", 7)});
  ASSERT_TRUE(h.Drive([&] { return testing::CountOf(h.capture.Text(), "aborting config check") > 0; }))
      << h.capture.Text();
  auto lines = h.j.Lines();
  // Earlier cycles wrote "set tq-warden 2.0.0 5a5a"; the first line with "beef" marks where the
  // update begins, and the lines from there on are compared as a whole.
  auto from = std::find(lines.begin(), lines.end(), "set tq-warden 2.0.0 beef");
  ASSERT_NE(from, lines.end());
  // The order matters. Agents are let go and services stopped before the new copy is started, so
  // that two copies do not work at once; after the failure the services start again, the old
  // executable is put back, and the agents are managed last.
  EXPECT_THAT(std::vector<std::string>(from, lines.end()),
              ElementsAre("set tq-warden 2.0.0 beef", "installed tq-warden 2.0.0", "unmanage tq-mysql-metrics(7)",
                          "services stop", "restart tq-warden beef 2.0.0", "services start", "set tq-warden 1.0.0 5a5a",
                          "installed tq-warden 1.0.0", "manage tq-mysql-metrics(7)"));
  EXPECT_EQ(h.sup->Phase(), CyclePhase::kIdle);
  const std::string log = h.capture.Text();
  EXPECT_THAT(log, HasSubstr("supervisor restart required: hash(5a5a[1.0.0] -> beef[2.0.0])"));
  EXPECT_THAT(log, HasSubstr("restart failed: the new copy did not report"));

  // The API asks for a restart of an up-to-date supervisor: handed over
  // with the same release; after a failure nothing needs reverting.
  auto again = ownRecord();
  // The sum is the running one, while the version 2.0.0 is taken from the record. The count before
  // the wait makes sure that a new handover is seen.
  again.NeedsRestart = true;
  h.agents.Answer({again, record("tq-mysql-metrics", 7)});
  const size_t restarts = h.j.Count("restart tq-warden 5a5a 2.0.0");
  ASSERT_TRUE(h.Drive([&] { return h.j.Count("restart tq-warden 5a5a 2.0.0") > restarts; })) << h.capture.Text();
  EXPECT_THAT(h.capture.Text(), HasSubstr("supervisor restart required: api\n"));
  lines = h.j.Lines();
  auto handover = std::find(lines.begin(), lines.end(), "restart tq-warden 5a5a 2.0.0");
  ASSERT_NE(handover, lines.end());
  EXPECT_TRUE(std::none_of(handover, lines.end(), [](const std::string& l) {
    return l.starts_with("installed tq-warden");
  })) << "the same release: putting it back changes nothing";
}

// A stop asked while a new copy is being handed the agents waits for the
// handover's end: the handover stops and starts the services, which must
// not run again after the stop.
TEST(Supervisor, AStopDuringAHandoverWaitsForItsEnd) {
  Harness h;
  h.agents.Answer({ownRecord("beef"), record("tq-mysql-metrics", 7)});
  // With the jobs held back, Settle runs the loop alone, and the steps below can stop at the
  // moment the handover is queued but not yet run.
  h.runJobs = false;
  h.Start();
  for (int i = 0; i < 20 && h.sup->Phase() != CyclePhase::kHandingOver; ++i) {
    h.Settle();
    if (h.sup->Phase() == CyclePhase::kHandingOver) break;
    // Runs the waiting jobs, one round per step, and moves the clock when there are none, which
    // brings the first poll. The phase is checked before this line, so the handover job itself is
    // not run by accident.
    if (h.workers.RunPending() == 0 && h.loop->NextDeadline()) h.clock.Set(*h.loop->NextDeadline());
  }
  ASSERT_EQ(h.sup->Phase(), CyclePhase::kHandingOver) << h.capture.Text();
  h.sup->Stop(false, "asked");
  h.Settle();
  EXPECT_EQ(h.sup->Phase(), CyclePhase::kHandingOver);
  EXPECT_FALSE(h.stopped);

  h.runJobs = true;
  ASSERT_TRUE(h.Drive([&] { return h.stopped.has_value(); })) << h.capture.Text();
  EXPECT_EQ(h.stopped->reason, "asked");
  const auto lines = h.j.Lines();
  std::vector<std::string> services;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(services),
               [](const std::string& l) { return l.starts_with("services "); });
  // In order: the start of the supervisor, the stop before the handover, the start after it
  // failed, and the stop that was asked for. Ending with a stop proves that the failed handover
  // did not leave the services running.
  EXPECT_THAT(services, ElementsAre("services start", "services stop", "services start", "services stop"));
  EXPECT_FALSE(h.j.Has("kill tq-mysql-metrics(7)")) << "a stop that leaves the agents";
}

// A release of the program that failed to take over is not tried again on
// the next cycle: the cycles go on (agents managed, services running) and
// the release is tried again after a hold that doubles; another checksum
// is tried at once.
TEST(Supervisor, AFailedSelfUpdateIsHeldBackWhileTheCyclesGoOn) {
  Harness h;
  h.agents.Answer({ownRecord("beef"), record("tq-mysql-metrics", 7)});
  h.Start();
  // Cycles after the failure reach the agents, though the API still names
  // the release (every cycle used to try it again and abort).
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("manage tq-mysql-metrics(7)"); })) << h.capture.Text();
  // The first hold is one poll interval, here 1 s. The text shows that the failure belongs to this
  // one release, so the rest of the cycle goes ahead without it.
  EXPECT_THAT(h.capture.Text(), HasSubstr("self-update to 2.0.0 (beef) failed: not tried again for 1s"));
  // Tried again later, after a hold twice as long.
  EXPECT_TRUE(h.Drive([&] { return testing::CountOf(h.capture.Text(), "not tried again for 2s") > 0; }))
      << h.capture.Text();
  EXPECT_GE(h.j.Count("restart tq-warden beef 2.0.0"), 2u);

  // Another release is tried at once.
  h.agents.Answer({ownRecord("cafe"), record("tq-mysql-metrics", 7)});
  EXPECT_TRUE(h.Drive([&] { return h.j.Count("restart tq-warden cafe 2.0.0") == 1; })) << h.capture.Text();
}

// What the supervisor told of releases.
struct recordingReport final : ReleaseReport {
  // Each call brings the whole list of releases held at that time, so the last entry is the
  // present state, and an empty one means that nothing is held any more.
  void HeldBack(const std::vector<HeldRelease>& held) override { heldBack.push_back(held); }
  void RolledBack(const std::string& text) override { rolledBack.push_back(text); }
  std::vector<std::vector<HeldRelease>> heldBack;
  std::vector<std::string> rolledBack;
};

// A corrupt release of an agent is not fetched on every poll: once per
// back-off step, which doubles from one poll interval to an hour. Each
// failure is told once, with the step that failed; the release the API
// names next is fetched at once, and installed.
TEST(Supervisor, AFailedAgentReleaseIsFetchedOncePerBackoffStep) {
  Harness h;
  recordingReport report;
  h.opts.releases = &report;
  // The failure is tied to the sum "bad1". The same program can then fetch "good2" without
  // trouble, which shows that the back-off belongs to the release and not to the program.
  h.tweaks["tq-mysql-metrics"] = [](fakeProgram& p) {
    p.locateError = "bad signature for tq-mysql-metrics version 1.2.3: 0000 wanted: bad1";
    p.failingSum = "bad1";
  };
  h.agents.Answer({ownRecord(), record("tq-mysql-metrics", 7, "bad1")});
  h.Start();
  const core::TimePoint start = h.clock.Now();
  // Ten minutes of one-second polls.
  (void)h.Drive([&] { return h.clock.Now() - start >= std::chrono::minutes(10); });
  // Guards the count below: few retrievals would prove nothing if the polls themselves had
  // stopped. Ten minutes at one second allow about 600 lists.
  ASSERT_GE(h.agents.Lists(), 500) << "the polls went on";
  // Failures after 0, 1, 3, 7, … 511 s: ten in ten minutes, not six hundred.
  EXPECT_EQ(h.Program("tq-mysql-metrics")->retrieves.load(), 10);
  EXPECT_EQ(testing::CountOf(h.capture.Text(), "tq-mysql-metrics 1.2.3 (bad1) failed at verification: not tried again"),
            10u)
      << "said once per back-off step";
  // The wait after failure n is 2 to the power n-1 seconds: the ninth failure, at 255 s, waits 256
  // s, which is 4m16s, and leads to the tenth at 511 s. The one after that would come at 1023 s,
  // outside the ten minutes.
  EXPECT_THAT(h.capture.Text(), HasSubstr("failed at verification: not tried again for 4m16s"));
  ASSERT_EQ(report.rolledBack.size(), 10u);
  EXPECT_EQ(report.rolledBack[0],
            "agents update aborted: tq-mysql-metrics 1.2.3: verification: bad signature for tq-mysql-metrics version "
            "1.2.3: 0000 wanted: bad1");
  ASSERT_FALSE(report.heldBack.empty());
  ASSERT_EQ(report.heldBack.back().size(), 1u);
  EXPECT_EQ(report.heldBack.back()[0].failures, 10);
  EXPECT_EQ(report.heldBack.back()[0].step, "verification");

  // A fixed release: fetched and installed at the next poll; the failed one
  // is forgotten.
  h.agents.Answer({ownRecord(), record("tq-mysql-metrics", 7, "good2")});
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("installed tq-mysql-metrics 1.2.3"); })) << h.capture.Text();
  // Ten failed attempts and the one that succeeded. The new sum did not have to wait for the end
  // of the 512 s hold on the old one.
  EXPECT_EQ(h.Program("tq-mysql-metrics")->retrieves.load(), 11);
  EXPECT_TRUE(report.heldBack.back().empty());
}

// A cycle that makes no progress (here: an agent list request that never
// returns) makes the supervisor restart itself with its running executable;
// the stall is logged with every thread's stack.
TEST(Supervisor, AWedgedCycleRestartsTheProgram) {
  Harness h;
  h.opts.stallLimit = std::chrono::seconds(30);
  h.agents.Answer({ownRecord(), record("tq-mysql-metrics", 7)});
  h.Start();
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("manage tq-mysql-metrics(7)"); }));
  // The next cycle's request: a worker stuck in it.
  h.runJobs = false;
  ASSERT_TRUE(h.Drive([&] { return h.sup->Phase() == CyclePhase::kListing; }));
  // Takes the request out of the queue without running it, like a call that does not return. The
  // workers can then be let run again, as the restart is a job of theirs too.
  auto stuck = h.workers.Take();
  ASSERT_TRUE(stuck);
  h.runJobs = true;
  h.clock.Advance(std::chrono::seconds(29));
  h.Settle();
  // The supervisor restarts the executable it runs from, which here is the test program, with the
  // running sum and version 1.0.0 and not the 2.0.0 that the API names.
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string restart = fmt::format("restart {} {} 1.0.0", self, kOwnSum);
  EXPECT_FALSE(h.j.Has(restart)) << "not before the stall limit";
  h.clock.Advance(std::chrono::seconds(1));
  h.Settle();
  EXPECT_TRUE(h.j.Has(restart)) << h.capture.Text();
  const std::string log = h.capture.Text();
  EXPECT_THAT(log, HasSubstr("supervisor main loop made no progress for 30s; restarting"));
  EXPECT_THAT(log, HasSubstr("threads:\nthread "));
  EXPECT_THAT(log, HasSubstr("restart after the stall failed: the new copy did not report"));
  EXPECT_FALSE(h.j.Has("kill tq-mysql-metrics(7)")) << "the agents keep running";

  // The request returns at last: the cycle goes on.
  stuck(std::stop_token());
  // The late answer is still accepted after the failed restart: the cycle takes it up where it
  // stood and ends normally, so a stall need not end the supervisor.
  EXPECT_TRUE(h.Drive([&] { return h.sup->Phase() == CyclePhase::kIdle; }));
}

// The agents' update on its own: every program that needs its release gets
// it, or none does.
TEST(Update, AllOrNothing) {
  struct updateCase {
    const char* name;
    std::optional<std::string> locateError, installError;  // of the second program
    std::vector<std::string> expected;                     // what the programs did, sorted
    std::vector<std::string> updated;
    bool aborted;
    const char* log;
    std::string failure;  // "<program> <step>: <error>", what the result names
    bool rolledBack;
  };
  // The last two cases differ in how far they get. A failed download aborts before any
  // installation, so the programs note nothing and rolledBack is false; a failed installation of b
  // also undoes a, which was installed but not committed.
  updateCase cases[] = {
      {"both installed",
       std::nullopt,
       std::nullopt,
       {"installed a 2.0.0", "installed b 2.0.0"},
       {"a", "b"},
       false,
       "installing new agents",
       "",
       false},
      {"one download fails",
       "bad signature for b",
       std::nullopt,
       {},
       {},
       true,
       "aborting agents update",
       "b verification: bad signature for b",
       false},
      {"one install fails",
       std::nullopt,
       "rename: read-only file system",
       {"rolled back a", "rolled back b"},
       {},
       true,
       "rename: read-only file system",
       "b install: rename: read-only file system",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
    testing::FakeClock clock;
    auto loop = *rt::Loop::Make(clock);
    testing::ManualExecutor workers;
    journal j;
    std::map<std::string, ProgramPtr> table;
    for (const char* name : {"a", "b", "c"}) {
      auto p = std::make_shared<fakeProgram>(j, name, "old");
      // Each program starts with the sum "old", so a and b need "new". c is in the table without a
      // wanted release and must be passed over.
      if (std::string(name) == "b") {
        p->locateError = c.locateError;
        p->installError = c.installError;
      }
      table[name] = p;
    }
    std::optional<UpdateResult> result;
    auto update = AgentUpdate::Make({{"a", {"new", "2.0.0", "/a"}}, {"b", {"new", "2.0.0", "/b"}}},  // c: none wanted
                                    table, *loop, workers, {}, [&](const UpdateResult& r) { result = r; });
    update->Start();
    // Start queues the downloads and returns. No job has run yet, as the executor waits for
    // RunPending.
    EXPECT_EQ(update->Phase(), UpdatePhase::kRetrieving);
    // Each round runs the queued jobs and then their results on the loop, which queue the next
    // step. The bound ends the test with a missing result instead of a hang.
    for (int i = 0; i < 10 && !result; ++i) {
      (void)workers.RunPending();
      (void)loop->RunReady();
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(update->Phase(), UpdatePhase::kDone);
    EXPECT_EQ(result->updated, c.updated);
    EXPECT_EQ(result->aborted, c.aborted);
    EXPECT_EQ(result->rolledBack, c.rolledBack);
    std::string failure;
    // The texts are joined without a separator, which is enough as each case has one failure at
    // most.
    for (const auto& f : result->failures) failure += f.program + " " + f.step + ": " + f.error;
    EXPECT_EQ(failure, c.failure);
    std::vector<std::string> did;
    for (const auto& line : j.Lines()) {
      if (!line.starts_with("set ")) did.push_back(line);
    }
    // The order in which the two programs are installed or rolled back is not part of what is
    // promised, so the lines are compared sorted.
    std::sort(did.begin(), did.end());
    EXPECT_EQ(did, c.expected);
    EXPECT_THAT(capture.Text(), HasSubstr(c.log));
    EXPECT_THAT(capture.Text(), HasSubstr("no new specs found for c"));
  }

  // Nobody needs anything: over at once, nothing handed to the workers.
  log::ScopedCapture capture;
  testing::FakeClock clock;
  auto loop = *rt::Loop::Make(clock);
  testing::ManualExecutor workers;
  journal j;
  std::optional<UpdateResult> result;
  auto update =
      AgentUpdate::Make({{"a", {"same", "1.0.0", "/a"}}}, {{"a", std::make_shared<fakeProgram>(j, "a", "same")}}, *loop,
                        workers, {}, [&](const UpdateResult& r) { result = r; });
  update->Start();
  // The result is there as soon as Start returns, without a turn of the loop: the callback runs
  // inside Start when no program needs a release.
  ASSERT_TRUE(result);
  EXPECT_THAT(result->updated, IsEmpty());
  EXPECT_FALSE(result->aborted);
  EXPECT_EQ(workers.Pending(), 0u);
  EXPECT_THAT(capture.Text(), HasSubstr("all agents are up to date"));

  // One needed release failed lately: nothing is fetched, for any program,
  // until its time is up.
  HeldRelease held{"b", {"bad", "2.0.0", "/b"}, "verification", "bad signature", 1, std::chrono::seconds(15), {}};
  // The result of the update before is still set and would satisfy the checks below even if this
  // update never reported.
  result.reset();
  update = AgentUpdate::Make(
      {{"a", {"new", "2.0.0", "/a"}}, {"b", {"bad", "2.0.0", "/b"}}},
      {{"a", std::make_shared<fakeProgram>(j, "a", "old")}, {"b", std::make_shared<fakeProgram>(j, "b", "old")}}, *loop,
      workers, [&](const std::string& sum) { return sum == "bad" ? &held : nullptr; },
      [&](const UpdateResult& r) { result = r; });
  update->Start();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->heldBack);
  EXPECT_EQ(result->heldBack->release.sum, "bad");
  // Waiting for a held release is not a failure: the update ends without being aborted, so it does
  // not count as another failed attempt.
  EXPECT_FALSE(result->aborted);
  EXPECT_EQ(workers.Pending(), 0u) << "nothing downloaded";
}

}  // namespace
}  // namespace tq::warden::supervisor

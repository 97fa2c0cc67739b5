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

constexpr std::uint64_t kHost = 5;
const std::string kOwnSum = "5a5a";

// A log of what the fakes were asked, shared by all of them.
struct journal {
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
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

class fakeProcess final : public Process {
 public:
  fakeProcess(journal& j, int pid, std::vector<std::string> args, std::optional<std::string> sum)
      : j_(j), pid_(pid), args_(std::move(args)), sum_(std::move(sum)) {}
  const std::vector<std::string>& Args() const override { return args_; }
  std::string BaseName() const override { return args_.at(0); }
  bool IsAlive() override { return true; }
  core::Notification Kill() override {
    j_.Add(fmt::format("kill pid {}", pid_));
    core::Notification gone;
    gone.Fire();
    return gone;
  }
  const std::string& Name() const override { return args_.at(0); }
  int Pid() const override { return pid_; }
  core::Result<digest::Bytes> Sum(digest::Hash&) override {
    if (!sum_) return core::Fail("permission denied");
    std::string bytes = core::HexDecode(*sum_).value_or("");
    return digest::Bytes(bytes.begin(), bytes.end());
  }
  core::Result<provider::ps::ProcessStatePtr> Wait() override { return core::Fail("not a child"); }

 private:
  journal& j_;
  int pid_;
  std::vector<std::string> args_;
  std::optional<std::string> sum_;
};

// Needs an update when asked for another sum than it has; fails to locate
// or to install when told to; keeps the controller's protocol.
class fakeProgram final : public Program {
 public:
  fakeProgram(journal& j, std::string name, std::string sum) : j_(j), name_(std::move(name)), sum_(std::move(sum)) {}
  std::optional<std::string> locateError, installError;

  void AddSubscriber(const UpdateSubscriberPtr& s) override {
    std::lock_guard lock(mu_);
    subs_.push_back(s);
  }
  void RemoveSubscriber(const UpdateSubscriberPtr& s) override {
    std::lock_guard lock(mu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
  }
  size_t SubscriberCount() override {
    std::lock_guard lock(mu_);
    return subs_.size();
  }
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

  core::Result<std::vector<UpdateSubscriberPtr>> SetRelease(const std::string& version, const std::string& sum,
                                                            const std::string& cdnPath,
                                                            UpdateController* controller) override {
    UpdateController& ctl = controller != nullptr ? *controller : DefaultController();
    j_.Add(fmt::format("set {} {} {}", name_, version, sum));
    if (Sum() == sum) {
      ctl.UpdateRequired(false);
      return std::vector<UpdateSubscriberPtr>{};
    }
    ctl.UpdateRequired(true);
    std::optional<core::Error> located;
    if (locateError) located = core::Error(*locateError);
    if (!ctl.Install(located)) return core::Fail(InstallAborted(located));
    if (located) return core::Fail(*located);
    std::optional<core::Error> installed;
    if (installError) installed = core::Error(*installError);
    if (!ctl.Commit(installed)) {
      j_.Add("rolled back " + name_);
      return core::Fail(InstallAborted(installed));
    }
    std::vector<UpdateSubscriberPtr> subs;
    {
      std::lock_guard lock(mu_);
      sum_ = sum;
      cdnPath_ = cdnPath;
      subs = subs_;
    }
    j_.Add(fmt::format("installed {} {}", name_, version));
    for (const auto& s : subs) s->ProgramUpdated();
    return subs;
  }

 private:
  journal& j_;
  const std::string name_;
  std::mutex mu_;
  std::string sum_, cdnPath_;
  std::vector<UpdateSubscriberPtr> subs_;
};

class fakeInstance final : public Instance {
 public:
  fakeInstance(journal& j, std::string name, std::uint64_t host, ProcessPtr proc)
      : j_(j), name_(std::move(name)), host_(host), proc_(std::move(proc)) {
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
  void ProgramUpdated() override { note("restart"); }
  void Restart() override { note("restart"); }
  void Unmanage() override {
    managed_ = false;
    note("unmanage");
  }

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
  void Answer(std::vector<apiclient::Agent> agents) {
    std::lock_guard lock(mu_);
    answer_ = apiclient::Answer<apiclient::AgentList>{apiclient::AgentList{std::move(agents), 0}, std::nullopt};
  }
  void Deactivated() {
    apiclient::ApiResponse r;
    r.StatusCode = 401;
    r.Header.emplace("X-TQ-Status-Reason", "deactivated");
    std::lock_guard lock(mu_);
    answer_ = apiclient::Answer<apiclient::AgentList>{core::Fail("401 Unauthorized"), r};
  }
  int Lists() const { return lists_; }

  // Every List waits for `hold` while it is set (a wedged call).
  void Hold(std::optional<core::Notification> hold) {
    std::lock_guard lock(mu_);
    hold_ = std::move(hold);
  }

  apiclient::Answer<apiclient::AgentList> List(std::uint64_t host, const std::string&) override {
    EXPECT_EQ(host, kHost);
    ++lists_;
    std::optional<core::Notification> hold;
    {
      std::lock_guard lock(mu_);
      hold = hold_;
    }
    if (hold) hold->Wait();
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
  template <class T = void>
  static apiclient::Answer<T> no() {
    return {core::Fail("not in this test"), std::nullopt};
  }
  std::mutex mu_;
  std::optional<core::Notification> hold_;
  apiclient::Answer<apiclient::AgentList> answer_{apiclient::AgentList{}, std::nullopt};
  std::atomic<int> lists_{0};
};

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
  std::pair<core::Duration, core::Duration> ConfigPollInterval() const override {
    return {std::chrono::seconds(1), std::chrono::seconds(effectivePoll.load())};
  }
  bool ForbidRestarts() const override { return false; }
  bool HealthCheck() const override { return false; }
  void SetConfigPollIntervalHold(core::Duration) override {}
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

apiclient::Agent ownRecord(const std::string& sum = kOwnSum) {
  auto a = record("tq-warden", kHost, sum);
  a.Version = "2.0.0";
  return a;
}

// A supervisor over fakes, its clock driven by the test.
struct Harness {
  Harness() {
    cfg.installDir = dir.File("bin");
    cfg.downloadDir = dir.File("download");
    make.NewInstance = [this](std::string name, std::uint64_t host, ProgramPtr, ProcessPtr proc) {
      return std::make_shared<fakeInstance>(j, std::move(name), host, std::move(proc));
    };
    make.NewProgram = [this](std::string name, const checksum::HashFactory&) -> ProgramPtr {
      std::lock_guard lock(mu);
      auto p = std::make_shared<fakeProgram>(j, name, name == "tq-warden" ? kOwnSum : "aa11");
      if (auto tweak = tweaks.find(name); tweak != tweaks.end()) tweak->second(*p);
      programs[name] = p;
      return p;
    };
    make.FindProcess = [this](int pid, core::Duration) -> core::Result<ProcessPtr> {
      return ProcessPtr(std::make_shared<fakeProcess>(j, pid, std::vector<std::string>{"tq-warden"}, ownDigest));
    };
    make.FindProcsByName = [this](int, const std::vector<std::string>& names) {
      searched = names;
      return found;
    };
    opts.hostID = kHost;
    // Drive moves the clock a second at a time whenever a timer waits, so a
    // busy machine that keeps the loop from its next step lets minutes of
    // the clock pass: out of the stall watchdog's reach unless a test
    // asks for it.
    opts.stallLimit = std::chrono::hours(24 * 365);
    opts.osAgents = {"tq-os-metrics"};
    opts.otherAgents = {"tq-mysql-metrics", "tq-mysql-query"};
    opts.onCommand = [this](std::uint64_t host, const std::string& agent) {
      j.Add(fmt::format("command {}({})", agent, host));
    };
    opts.restart = [this](const std::string& path, const std::string& sum, const std::string& version, bool, bool) {
      j.Add(fmt::format("restart {} {} {}", path, sum, version));
      return core::Status(core::Fail("the new copy did not report"));
    };
    opts.services = std::make_shared<service::Set>();
    opts.services->Add(std::make_shared<fakeService>(j));
    tables.sys = provider::sys::Table::WithClock(clock);
  }
  // Stops the supervisor and waits until none of its tasks holds it (they
  // use this clock).
  ~Harness() {
    if (!sup) return;
    sup->Stop(false, "test over");
    EXPECT_TRUE(Drive([&] { return testing::CountOf(capture.Text(), "supervisor stopped") > 0; }));
    (void)sup->Wait();
    EXPECT_TRUE(Drive([&] { return sup.use_count() == 1; }));
  }

  Supervisor& Start() {
    sup = NewSupervisor(opts, cfg, agents, tables, make);
    EXPECT_OK(sup->Start());
    return *sup;
  }
  // Lets base ticks pass until `done` holds.
  bool Drive(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (clock.AwaitTimers(1, std::chrono::milliseconds(20)) && !done()) clock.Advance(std::chrono::seconds(1));
    }
    return true;
  }
  // Runs cycles until `n` more agent lists were answered and the last cycle
  // has had time to end.
  bool Cycles(int n) {
    const int target = agents.Lists() + n + 1;
    return Drive([&] { return agents.Lists() >= target; });
  }
  std::shared_ptr<fakeProgram> Program(const std::string& name) {
    std::lock_guard lock(mu);
    return programs.count(name) ? programs[name] : nullptr;
  }

  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  testing::TempDir dir{"supervisor"};
  testing::FakeClock clock;
  journal j;
  testConfig cfg;
  fakeAgents agents;
  Options opts;
  SupervisorTables tables{provider::file::Table::Default(), provider::env::Table::Default(),
                          provider::ps::Table::Default(), provider::sys::Table::Default()};
  Constructors make;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<fakeProgram>> programs;
  std::map<std::string, std::function<void(fakeProgram&)>> tweaks;
  std::optional<std::string> ownDigest = kOwnSum;  // hex; none: the digest fails
  std::vector<ProcessPtr> found;
  std::vector<std::string> searched;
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
  h.agents.Answer({ownRecord(), record("tq-os-metrics", kHost), metrics7, metrics8});
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("command tq-mysql-metrics(8)"); })) << h.capture.Text();
  EXPECT_TRUE(h.j.Has("kill tq-mysql-query(7)"));
  EXPECT_TRUE(h.j.Has("restart tq-mysql-metrics(7)"));
  EXPECT_FALSE(h.j.Has("restart tq-mysql-metrics(8)"));
  EXPECT_THAT(h.capture.Text(), HasSubstr("removing instance tq-mysql-query(7)"));
  EXPECT_ERROR(sup.GetInstance(7, "tq-mysql-query"), "unknown instance");
  EXPECT_FALSE(h.Program("tq-mysql-query") == nullptr) << "made once";
}

// A failure nobody expected ends the main loop as a failure, not as a stop:
// the program must end so that the service manager starts it again.
TEST(Supervisor, AnUnexpectedFailureOfTheMainLoopIsReportedAsOne) {
  Harness h;
  h.make.NewInstance = [](std::string, std::uint64_t, ProgramPtr, ProcessPtr) -> std::shared_ptr<Instance> {
    throw std::runtime_error("instance table corrupted");
  };
  h.agents.Answer({ownRecord(), record("tq-os-metrics", kHost)});
  Supervisor& sup = h.Start();
  ASSERT_TRUE(h.Drive([&] { return testing::CountOf(h.capture.Text(), "supervisor stopped") > 0; }))
      << h.capture.Text();
  const StopReport report = sup.Wait();
  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(*report.failure, "supervisor main loop failed: instance table corrupted");
  EXPECT_THAT(h.capture.Text(), HasSubstr("supervisor main loop failed: instance table corrupted"));
}

// The configuration poll's base ticker ticks on whole seconds: started half
// way through a second, the first poll comes at the next whole second
// without the clock moving any further.
TEST(Supervisor, TheFirstPollComesOnTheNextWholeSecond) {
  Harness h;
  const core::TimePoint start = core::TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(500));
  h.clock.Set(start);
  h.agents.Answer({ownRecord()});
  h.Start();
  // The watchdog's timer and the base ticker's wait for the next whole
  // second: only then does the clock move.
  ASSERT_TRUE(h.clock.AwaitTimers(2));
  h.clock.Advance(std::chrono::milliseconds(500));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h.agents.Lists() == 0 && std::chrono::steady_clock::now() < deadline) {
    (void)h.clock.AwaitTimers(1, std::chrono::milliseconds(20));
    h.clock.Advance(core::Duration::zero());  // fires what came due meanwhile, moves nothing
  }
  EXPECT_EQ(h.agents.Lists(), 1) << h.capture.Text();
  EXPECT_EQ(h.clock.Now(), start + std::chrono::milliseconds(500));
}

TEST(Supervisor, EmptyAndPartialAnswers) {
  Harness h;
  auto off = record("tq-mysql-metrics", 7);
  off.Running = false;
  h.agents.Answer({off});
  h.Start();
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("command tq-warden(5)"); })) << h.capture.Text();
  EXPECT_THAT(h.capture.Text(), HasSubstr("empty config received"));

  // A held poll interval (registration) is logged when it takes effect and
  // when it ends.
  h.cfg.effectivePoll = 2;
  ASSERT_TRUE(h.Drive([&] {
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
  EXPECT_FALSE(h.j.Has("new tq-mysql-metrics(7)"));
}

TEST(Supervisor, AdoptsAgentsOfAnEarlierCopyAndStopsThoseItCannotCheck) {
  Harness h;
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
  auto from = std::find(lines.begin(), lines.end(), "set tq-warden 2.0.0 beef");
  ASSERT_NE(from, lines.end());
  // (The first nine: a later cycle may try again before the lines are read.)
  EXPECT_THAT(std::vector<std::string>(from, std::min(from + 9, lines.end())),
              ElementsAre("set tq-warden 2.0.0 beef", "installed tq-warden 2.0.0", "services stop",
                          "unmanage tq-mysql-metrics(7)", "restart tq-warden beef 2.0.0", "manage tq-mysql-metrics(7)",
                          "services start", "set tq-warden 1.0.0 5a5a", "installed tq-warden 1.0.0"));
  const std::string log = h.capture.Text();
  EXPECT_THAT(log, HasSubstr("supervisor restart required: hash(5a5a[1.0.0] -> beef[2.0.0])"));
  EXPECT_THAT(log, HasSubstr("restart failed: the new copy did not report"));

  // The API asks for a restart of an up-to-date supervisor: handed over
  // with the same release; after a failure nothing needs reverting.
  auto again = ownRecord();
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
  EXPECT_THAT(h.capture.Text(), HasSubstr("self-update to 2.0.0 (beef) failed: not tried again for 1s"));
  // Tried again later, after a hold twice as long.
  EXPECT_TRUE(h.Drive([&] { return testing::CountOf(h.capture.Text(), "not tried again for 2s") > 0; }))
      << h.capture.Text();
  EXPECT_GE(h.j.Count("restart tq-warden beef 2.0.0"), 2u);

  // Another release is tried at once.
  h.agents.Answer({ownRecord("cafe"), record("tq-mysql-metrics", 7)});
  EXPECT_TRUE(h.Drive([&] { return h.j.Count("restart tq-warden cafe 2.0.0") == 1; })) << h.capture.Text();
}

// A cycle that never completes a step (here: an agent list request that
// never returns) makes the supervisor restart itself with its running
// executable; the stall is logged with every thread's stack.
TEST(Supervisor, AWedgedCycleRestartsTheProgram) {
  Harness h;
  h.opts.stallLimit = std::chrono::seconds(30);
  h.agents.Answer({ownRecord(), record("tq-mysql-metrics", 7)});
  h.Start();
  ASSERT_TRUE(h.Drive([&] { return h.j.Has("manage tq-mysql-metrics(7)"); }));
  core::Notification release;
  h.agents.Hold(release);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string restart = fmt::format("restart {} {} 1.0.0", self, kOwnSum);
  EXPECT_TRUE(h.Drive([&] {
    return h.j.Has(restart) && testing::CountOf(h.capture.Text(), "restart after the stall failed") > 0;
  })) << h.capture.Text();
  const std::string log = h.capture.Text();
  EXPECT_THAT(log, HasSubstr("supervisor main loop made no progress for "));
  EXPECT_THAT(log, HasSubstr("threads:\nthread "));
  EXPECT_THAT(log, HasSubstr("restart after the stall failed: the new copy did not report"));
  EXPECT_FALSE(h.j.Has("kill tq-mysql-metrics(7)")) << "the agents keep running";
  release.Fire();
}

// The update controller on its own: every program that needs its release
// gets it, or none does.
TEST(Update, AllOrNothing) {
  struct updateCase {
    const char* name;
    std::optional<std::string> locateError, installError;  // of the second program
    std::vector<std::string> expected;                     // what the programs did, sorted
    std::vector<InstanceID> updated;
    const char* log;
  };
  updateCase cases[] = {
      {"both installed",
       std::nullopt,
       std::nullopt,
       {"installed a 2.0.0", "installed b 2.0.0", "restart a(1)", "restart b(1)"},
       {{"a", 1}, {"b", 1}},
       "installing new agents"},
      {"one download fails", "bad signature for b", std::nullopt, {}, {}, "aborting agents update"},
      {"one install fails",
       std::nullopt,
       "rename: read-only file system",
       {"rolled back a", "rolled back b"},
       {},
       "rename: read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
    journal j;
    std::map<std::string, ProgramPtr> table;
    for (const char* name : {"a", "b", "c"}) {
      auto p = std::make_shared<fakeProgram>(j, name, "old");
      if (std::string(name) == "b") {
        p->locateError = c.locateError;
        p->installError = c.installError;
      }
      p->AddSubscriber(std::make_shared<fakeInstance>(j, name, 1, nullptr));
      table[name] = p;
    }
    UpdateOptions opts;
    bool started = false;
    std::optional<std::vector<InstanceID>> completed;
    opts.start = [&] { started = true; };
    opts.complete = [&](const std::vector<InstanceID>& updated) { completed = updated; };
    opts.programs = {{"a", {"new", "2.0.0", "/a"}}, {"b", {"new", "2.0.0", "/b"}}};  // c: none wanted
    // The main loop's part: run each step until the cycle is over.
    ConfigQueue next = StartUpdate(opts, table);
    for (int steps = 0; next && steps < 5; ++steps) {
      auto task = next->Recv();
      next = task && *task ? (**task).run() : nullptr;
    }
    EXPECT_TRUE(started);
    ASSERT_TRUE(completed);
    std::vector<InstanceID> updated = *completed;
    std::sort(updated.begin(), updated.end());
    EXPECT_EQ(updated, c.updated);
    std::vector<std::string> did;
    for (const auto& line : j.Lines()) {
      if (!line.starts_with("set ") && !line.starts_with("new ")) did.push_back(line);
    }
    std::sort(did.begin(), did.end());
    EXPECT_EQ(did, c.expected);
    EXPECT_THAT(capture.Text(), HasSubstr(c.log));
    EXPECT_THAT(capture.Text(), HasSubstr("no new specs found for c"));
  }

  // Nobody needs anything.
  log::ScopedCapture capture;
  journal j;
  std::map<std::string, ProgramPtr> table{{"a", std::make_shared<fakeProgram>(j, "a", "same")}};
  std::optional<std::vector<InstanceID>> completed;
  UpdateOptions opts;
  opts.complete = [&](const std::vector<InstanceID>& updated) { completed = updated; };
  opts.programs = {{"a", {"same", "1.0.0", "/a"}}};
  ConfigQueue next = StartUpdate(opts, table);
  for (int steps = 0; next && steps < 5; ++steps) {
    auto task = next->Recv();
    next = task && *task ? (**task).run() : nullptr;
  }
  ASSERT_TRUE(completed);
  EXPECT_THAT(*completed, IsEmpty());
  EXPECT_THAT(capture.Text(), HasSubstr("all agents are up to date"));
}

}  // namespace
}  // namespace tq::warden::supervisor

#include "warden/app/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/digest/digest.h"
#include "lib/inventory/inventory.h"
#include "lib/log/log.h"
#include "lib/log/stream.h"
#include "lib/rt/loop.h"
#include "lib/rt/workers.h"
#include "lib/tick/seconds.h"
#include "lib/xnet/resolver.h"
#include "warden/app/agents.h"
#include "warden/app/exit_status.h"
#include "warden/app/handoff.h"
#include "warden/app/lockfile.h"
#include "warden/app/oshost.h"
#include "warden/app/pidfile.h"
#include "warden/app/probation.h"
#include "warden/app/reach_api.h"
#include "warden/app/retry.h"
#include "warden/checkin/checkin.h"
#include "warden/command/command_service.h"
#include "warden/discovery/discovery_service.h"
#include "warden/event/event.h"
#include "warden/prochelper/prochelper.h"
#include "warden/profiling/profile_service.h"
#include "warden/provider/api/api.h"
#include "warden/provider/kernel/kernel.h"
#include "warden/provider/ps/ps.h"
#include "warden/service/checkin/checkin_service.h"
#include "warden/status/status_file.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::app {
namespace {

// The shutdown event may not hold up a stop for long, whatever the API does.
constexpr core::Duration kShutdownEventLimit = std::chrono::seconds(3);

// The kernel check: a warning and an event when the release is unknown or
// older than supported.
void checkKernel(event::Sender& events, const std::string& release, std::uint64_t hostID) {
  if (release.empty()) {
    log::Warn("unable to retrieve kernel release");
    events.Send(hostID, "No Kernel Version", "warn", "Unable to retrieve kernel release");
    return;
  }
  if (provider::kernel::SetRelease(release).supported) {
    log::Debugf("running on kernel {}", release);
  } else {
    log::Warnf("running on unsupported kernel {}", release);
    events.Send(hostID, "Unsupported Kernel", "warn", "Unsupported kernel release " + release);
  }
}

// Settings that shape the memory behaviour of this program and of the
// agents and copies it starts. glibc creates one malloc arena per thread
// that ever contended; two are plenty for a daemon that runs one thread at a
// time, and keep its resident size small. A value already set by the
// administrator wins.
void setRuntimeTuning(const provider::env::Table& env) {
  if (env.Getenv("MALLOC_ARENA_MAX").empty()) (void)env.Setenv("MALLOC_ARENA_MAX", "2");
}

// What the supervisor tells of releases, shown where operators and the
// service's staff look: the status file, the check-in's "Update" task, and
// a warning event for each update that failed.
class releaseReport final : public supervisor::ReleaseReport {
 public:
  releaseReport(std::uint64_t hostID, status::StatusFile& statusFile, checkin::Checkin& checkins, event::Sender& events,
                core::Clock& clock)
      : hostID_(hostID), statusFile_(statusFile), checkins_(checkins), events_(events), clock_(clock) {}

  void HeldBack(const std::vector<supervisor::HeldRelease>& held) override {
    std::vector<tq::status::Held> shown;
    std::vector<std::string> texts;
    const core::TimePoint now = clock_.Now();
    for (const auto& h : held) {
      shown.push_back({h.program, h.release.version, h.release.sum, h.step, h.reason, h.failures,
                       std::chrono::duration_cast<std::chrono::seconds>(h.until.time_since_epoch()).count()});
      if (h.until > now)
        texts.push_back(fmt::format("{} until {}", supervisor::HeldText(h), supervisor::UTCText(h.until)));
    }
    statusFile_.ReleasesHeld(shown);
    (void)checkins_.Update("Update", texts.empty() ? "OK" : "held back: " + core::Join(texts, "; "), lastEvent_);
  }

  void RolledBack(const std::string& text) override {
    lastEvent_ = events_.SendFireAndForget(hostID_, "Update Failed", "warn", text);
    statusFile_.UpdateRolledBack(text);
  }

 private:
  const std::uint64_t hostID_;
  status::StatusFile& statusFile_;
  checkin::Checkin& checkins_;
  event::Sender& events_;
  core::Clock& clock_;
  std::string lastEvent_;  // of the last update that failed
};

// What the check-in reports goes to the status file; a check-in that
// succeeded also counts for a self-update on probation.
class checkinWatch final : public status::Sink {
 public:
  checkinWatch(status::Sink& next, Probation& probation) : next_(next), probation_(probation) {}
  void CheckedIn(bool ok, bool reachable, const std::string& error) override {
    next_.CheckedIn(ok, reachable, error);
    if (ok) probation_.CheckedIn();
  }
  void AgentStarted(const std::string& agent, std::uint64_t host, int pid, const std::string& version,
                    std::uint64_t restarts) override {
    next_.AgentStarted(agent, host, pid, version, restarts);
  }
  void AgentAdopted(const std::string& agent, std::uint64_t host, int pid, const std::string& version) override {
    next_.AgentAdopted(agent, host, pid, version);
  }
  void AgentVersion(const std::string& agent, std::uint64_t host, const std::string& version) override {
    next_.AgentVersion(agent, host, version);
  }
  void AgentEnded(const std::string& agent, std::uint64_t host) override { next_.AgentEnded(agent, host); }
  void DiscoveryRound(std::uint64_t hostsFound) override { next_.DiscoveryRound(hostsFound); }
  void ReleasesHeld(const std::vector<tq::status::Held>& held) override { next_.ReleasesHeld(held); }
  void UpdateRolledBack(const std::string& text) override { next_.UpdateRolledBack(text); }

 private:
  status::Sink& next_;
  Probation& probation_;
};

// A step's outcome: nothing to go on, or the status the run ends with.
using Step = std::optional<int>;
constexpr Step kGoOn = std::nullopt;

}  // namespace

struct Daemon::parts {
  explicit parts(const DaemonContext& c)
      : threads(c.threads),
        opts(c.opts),
        client(c.client),
        tables(c.tables),
        errors(c.errors),
        signals(c.signals),
        stopping(c.stopping),
        drivers(c.drivers),
        clock(tables.sys.Clock()),
        api(provider::api::Table::For(client)),
        stage(tables.ps.Stage()),
        retry(Retry::Until(clock, signals.StartupStop())),
        parentPid(::getppid()),
        parent(StartedBySupervisor(tables.env, tables.ps)),
        pidfile(PidfilePath(opts.PidDir(), opts.AppName())),
        probation(opts.DownloadDir(), opts.LogType() == "file" ? opts.LogDir() + "/" + opts.AppName() + ".log" : "",
                  tables.file, clock) {}

  // --- the steps ---

  // Before anything else: a start of a release on probation is counted, and
  // the start after its third abnormal end puts the previous release back
  // and runs it instead. Counted once per start: by the first stage, or by
  // a copy a previous one started.
  Step checkProbation() {
    const bool counted = parent.supervisor ? !parent.replaced : stage == 0;
    if (!counted) return kGoOn;
    const StartVerdict verdict = probation.AtStart([this] { return ownSum(); }, ::getpid());
    if (verdict.kind != StartVerdict::Kind::kRollBack || parent.supervisor) return kGoOn;
    if (auto back = rollBack(verdict); !back) {
      errors.Print(fmt::format("unable to roll back to {} ({}): {}\n", verdict.previous.version, verdict.previous.sum,
                               back.error().Message()));
    }
    return kGoOn;
  }

  // The single-instance lock: taken by the first stage, inherited at
  // descriptor 3 by a copy a previous one started.
  Step takeLock() {
    if (parent.supervisor) {
      auto file = LockFromParent(tables.file, opts.LockDir(), opts.AppName());
      if (!file) {
        errors.Print(fmt::format("error opening lock file: {}\n", file.error().Message()));
        return kExitLockFailed;
      }
      held.lock = *file;
      if (!parent.replaced && !StopWithParent(parentPid)) {
        errors.Print("the previous copy ended before handing over; exiting\n");
        return kExitFailed;
      }
    } else if (stage == 0) {
      auto file = OpenLockFile(tables.file, opts.LockDir(), opts.AppName());
      if (!file) {
        errors.Print(fmt::format("error opening lock file: {}\n", file.error().Message()));
        return kExitLockFailed;
      }
      if (!(*file)->TryLock()) {
        errors.Print("another instance appears to be running\n");
        return kExitLockFailed;
      }
      held.lock = *file;
    }
    return kGoOn;
  }

  Step setUpLogging() {
    if (opts.LogType() == "file") {
      if (auto safe = tables.file.PrivateDir(opts.LogDir(), 0755); !safe) {
        errors.Print(fmt::format("unable to create log directory {}: {}\n", opts.LogDir(), safe.error().Message()));
        return kExitLogFailed;
      }
    }
    log::SetupOptions setup;
    setup.LogType = opts.LogType();
    setup.LogDir = opts.LogDir();
    setup.Program = opts.AppName();
    setup.MaxSizeMB = opts.LogMaxSize();
    setup.MaxBackups = static_cast<int>(opts.LogMaxBackups());
    setup.Level = static_cast<int>(opts.LogLevel());
    if (auto st = log::SetupFromOptions(setup); !st) {
      errors.Print(st.error().Message() + "\n");
      return kExitLogFailed;
    }
    client.SetLogger([](const std::string& warning) { log::Warn(warning); });
    auto found = inventory::GetOsHostInfo(opts.Hostname());
    if (!found) log::Fatalf("couldn't get os info: {}", found.error().Message());
    info = std::move(*found);
    return kGoOn;
  }

  // The first stage waits for the API before it lets the terminal go; a
  // later stage or copy already knows it was reached.
  Step reachAPI() {
    if (stage == 0) {
      log::Printf("{} version {} starting on host {}{}", opts.AppName(), opts.Version(), info.Hostname,
                  opts.Hostname().empty() ? "" : "(forced)");
      ReachSettings reach{opts.StartupNetworkRetries(), opts.StartupNetworkRetryInterval(), parent.supervisor};
      ReachSteps steps{[this] { return api.Ping->Ping().result; }, xnet::ForceBuiltinResolver,
                       [this](const std::string& text) { errors.Print(text); }};
      auto reached = ReachAPI(reach, steps, retry);
      if (reached.stopped) return endStartup(false);
      if (!reached.reached) return kExitNoAPI;
    }
    setRuntimeTuning(tables.env);
    return kGoOn;
  }

  // Into the background (or, for a copy a previous one started, the report
  // it waits for), then the pid file.
  Step detach() {
    if (parent.supervisor) {
      if (!parent.replaced) {
        // The previous copy waits for this report until its time limit: the
        // API and the host must be reachable first, so the report vouches
        // for a copy that can run.
        auto found = LookupOsHost(opts, api, retry, info);
        if (!found) {
          if (found.error().Is(ErrStartupStopped)) return endStartup(false);
          log::Fatal(found.error().Message());
        }
        foundHost = *found;
        hostLookedUp = true;
        (void)SyncWithParent(tables, opts.Version(), opts.Foreground(), pidfile);
      }
      if (!opts.Foreground()) forward(StreamsFromParent(tables.file));
    } else if (!opts.Foreground()) {
      // The copies it starts get the secrets through the environment, which
      // only our account can read, never on their command lines.
      provider::ps::DaemonAttr attr{opts.AppName(),
                                    true,
                                    {&held.lock},
                                    {{"api-token", "TQ_API_TOKEN"}, {"proxy-uri", "TQ_PROXY_URI"}},
                                    config::kCarriedArgsVar};
      auto outputs = tables.ps.MakeDaemon(attr);
      if (!outputs) log::Fatalf("couldn't daemonize: {}", outputs.error().Message());
      forward({outputs->Stdout, outputs->Stderr});
    }
    if (auto st = WriteCustomPidfile(tables.file, pidfile, ::getpid()); !st)
      log::Warnf("unable to write pid file: {}", st.error().Message());
    pidfileGuard.emplace(tables.file, pidfile, ::getpid());
    return kGoOn;
  }

  // The host as the API knows it (registered now if it is new), and the
  // operating-system agents registered for it.
  Step identifyHost() {
    if (!hostLookedUp) {
      auto found = LookupOsHost(opts, api, retry, info);
      if (!found) return stoppedOrFatal(found.error());
      foundHost = *found;
    }
    if (foundHost) {
      host = *foundHost;
    } else {
      auto registered = RegisterOsHost(opts, api, retry, info);
      if (!registered) return stoppedOrFatal(registered.error());
      host = *registered;
    }
    if (auto st = RegisterOsAgents(opts, api, retry, host.ID); !st) return stoppedOrFatal(st.error());
    return kGoOn;
  }

  void buildServices() {
    // The engine room: the supervisor's loop, whose whole seconds every
    // ticker of the program shares, and two workers for what blocks.
    auto made = rt::Loop::Make(clock);
    if (!made) log::Fatalf("couldn't make the supervisor's loop: {}", made.error().Message());
    loop = std::move(*made);
    workers.emplace(threads, 2, "worker");
    seconds.emplace(*loop);

    events.emplace(*api.Events, clock, threads);
    // What operators see with tq-warden-status: kept beside the pid file,
    // whose presence tells that the program runs.
    statusFile.emplace(opts.PidDir(), ::getpid(), opts.Version(), tables.file, clock);
    checkinSink.emplace(*statusFile, probation);
    checkinState.emplace(opts.AppName(), opts.Version(), opts.BuildVersion(), *api.Agents, clock, *checkinSink);
    // The copy a roll-back put back says why, once.
    if (auto rolledBack = probation.TakeRollBackReport()) {
      log::Warn(*rolledBack);
      events->Send(host.ID, "Self-update Rolled Back", "warn", *rolledBack);
    }
    services = std::make_shared<service::Set>(threads);
    auto checkins =
        std::make_shared<service::CheckinService>(host.ID, opts, *checkinState, *api.Events, clock, *seconds, threads);
    checkins->SendStartupEvent();
    services->Add(checkins);

    checkKernel(*events, info.Version, host.ID);
    if (opts.FetchConfig()) ApplyAPIOptions(opts, api, host.ID);
    ReportConfig(opts, api, host.ID);
    if (!opts.UseDrivers().empty()) {
      drivers.DisableAllDrivers();
      for (const auto& name : opts.UseDrivers()) drivers.EnableDriver(name);
    }
    driverAgents = drivers.AgentNames(discovery::DriverFilter::kUsed);
    std::vector<std::string> knownAgents = OsAgents();
    knownAgents.insert(knownAgents.end(), driverAgents.begin(), driverAgents.end());
    log::Debugf("discovery drivers: {}", core::QuotedListText(drivers.DriverNames(discovery::DriverFilter::kUsed)));
    log::Debugf("known agents: {}", core::QuotedListText(knownAgents));
    log::Printf("log level set to {}", log::GetLevel());

    buildDiscovery();
    // Profiles of the program itself, when the service's staff ask for them.
    if (!opts.Profiling().empty()) {
      auto profiler = profiling::NewProfileService(host.ID, opts, opts.Profiling(), *api.Agents, clock, threads);
      if (profiler) services->Add(*profiler);
      else log::Warnf("prof: {}", profiler.error().Message());
    }
    buildSupervisor();
    // Commands queued for this program and its agents, run on their behalf
    // against the supervisor; the supervisor tells of them through the
    // inbox, which both were given.
    services->Add(std::make_shared<command::CommandService>(
        opts, *api.Agents, command::Tables{tables.file, tables.ps, tables.sys}, commandInbox, *supervisor, threads));
  }

  Step supervise() {
    loopThread = threads.Start("supervisor", [&loop = *loop, sup = supervisor](std::stop_token stop) {
      std::stop_callback end(stop, [&loop] { loop.Stop(); });
      try {
        loop.Run();
      } catch (const std::exception& e) {
        sup->Failed(e.what());
      } catch (...) {
        sup->Failed("unknown exception");
      }
    });
    if (!signals.Attach(*supervisor)) {
      endEngine();
      return endStartup(true);
    }
    if (auto st = supervisor->Start(); !st) {
      log::Warnf("supervisor failed: {}", st.error().Message());
      endEngine();
      RemovePidfile(tables.file, pidfile);
      return kExitFailed;
    }
    report = supervisor->Wait();
    endEngine();
    return kGoOn;
  }

  int shutDown() {
    // The new copy holds the pid file and speaks for the host now; it waits
    // for this process to end.
    if (report.handedOver) return kExitOK;
    // A stop asked for is no failure of a release on probation.
    if (!report.failure) probation.Stopped();
    // Nothing waits for an answer any more: requests in flight end now, and
    // only the shutdown event is still said, within a bound.
    stopping.Fire();
    const RunEnd end = EndOfRun(opts.AppName(), opts.Version(), report);
    checkin::SendShutdownEvent(client.AfterStop(kShutdownEventLimit)->Events(), clock, host.ID, end.eventText,
                               end.level);
    log::Printf("{} version {} has finished", opts.AppName(), opts.Version());
    RemovePidfile(tables.file, pidfile);
    return end.status;
  }

  // --- what the steps share ---

  // The SHA-256 digest of the running executable, hex; "" when unknown.
  std::string ownSum() const {
    auto path = tables.file.Realpath("/proc/self/exe");
    if (!path) return "";
    auto hash = digest::NewSHA256();
    auto sum = tables.file.Sum(*path, *hash);
    return sum ? digest::Hex(*sum) : "";
  }

  // Puts the previous release back over the running executable, from the
  // release cache and verified by its digest, and runs it in this process's
  // place; returns only on failure.
  core::Status rollBack(const StartVerdict& verdict) {
    auto path = tables.file.Realpath("/proc/self/exe");
    if (!path) return core::Fail(path.error());
    const std::string cached = supervisor::CacheFilePath(opts.DownloadDir(), opts.AppName(), verdict.previous.sum);
    auto hash = digest::NewSHA256();
    auto sum = tables.file.Sum(cached, *hash);
    if (!sum) return core::Fail(sum.error().Wrapped("the previous release is not in the cache: "));
    if (digest::Hex(*sum) != verdict.previous.sum)
      return core::Fail(fmt::format("the cached copy of the previous release is not it ({})", digest::Hex(*sum)));
    const std::string aside = *path + ".rollback";
    (void)tables.file.Remove(aside);
    if (auto copied = tables.file.Copy(cached, aside); !copied) return copied;
    if (auto mode = tables.file.Chmod(aside, 0755); !mode) return mode;
    if (auto moved = tables.file.Move(aside, *path); !moved) {
      (void)tables.file.Remove(aside);
      return moved;
    }
    probation.RolledBackTo(verdict.previous, verdict.evidence);
    return tables.ps.Exec(*path, tables.sys.Args(), tables.env.ReadOs()->Entries(), {0, 1, 2});
  }

  // The discovery service searches a process table that reads other users'
  // listening sockets through the process helper where it must, and sees
  // servers in containers only when asked to. The drivers of a round share
  // one pass over the process table and, where they look up directly, one
  // dump of the listening sockets. Rounds run on their own schedule,
  // suspended while the supervisor lists its agents.
  void buildDiscovery() {
    if (opts.HostDiscoveryInterval() <= core::Duration::zero() || opts.HostDiscoveryLimit() == 0) return;
    const auto round = provider::ps::Inventory::Default().WithListenerReuse(clock, std::chrono::seconds(1));
    const provider::ps::Table processes = provider::ps::Table::Default(
        tables.file, tables.kernel,
        round
            .WithBindings(prochelper::GetProcessBindings(
                quitHelper, opts.ProcessHelper(), host.ID,
                prochelper::Tables{tables.file, tables.ps, tables.env, &threads}, *events, round.Bindings))
            .WithContainers(opts.DiscoverContainers())
            .WithScanReuse(clock, std::chrono::seconds(1)));
    discoverer = std::make_shared<discovery::DiscoverService>(
        discovery::OsHost{host.ID, host.Name, info.OS, info.Architecture}, opts, drivers, processes, *api.Hosts,
        *checkinState, *events, clock, *seconds, threads, *statusFile);
    services->Add(discoverer);
  }

  // The supervisor runs the operating-system agents but this program, and
  // the agents of the discovery drivers in use; it starts and stops the
  // services with itself, and hands over to a new executable of the
  // program through the restart handoff.
  void buildSupervisor() {
    supervisor::Options o;
    o.hostID = host.ID;
    o.osAgents.assign(OsAgents().begin() + 1, OsAgents().end());
    o.otherAgents = driverAgents;
    o.checksum = "sha256";
    o.restart = NewRestartFunc(tables, opts, pidfile, held);
    if (discoverer) {
      o.beforeList = [d = discoverer] { d->Suspend(); };
      o.afterList = [d = discoverer] { d->Resume(); };
    }
    o.services = services;
    releases.emplace(host.ID, *statusFile, *checkinState, *events, clock);
    o.releases = &*releases;
    o.onCommand = [&inbox = commandInbox](std::uint64_t agentHost, const std::string& agent) {
      inbox.Notify(agentHost, agent);
    };
    o.handingOver = [this](const supervisor::ReleaseSpec& running, const supervisor::ReleaseSpec& next) {
      probation.Begin(running, next);
    };
    o.handoverFailed = [this] { probation.Cancel(); };
    o.cycleDone = [this] { probation.CycleDone(); };
    o.refused = [this](const std::string& sum, std::string* why) { return probation.Refused(sum, why); };
    if (const auto on = probation.State().probation) {
      const std::string kept = supervisor::CacheFilePath("", opts.AppName(), on->previous.sum);
      o.keepDownloads.push_back(kept);
    }
    const supervisor::SupervisorTables t{tables.file, tables.env, tables.ps, tables.sys};
    const supervisor::SupervisorRuntime runtime{*loop, *workers};
    supervisor = supervisor::NewSupervisor(
        o, opts, *api.Agents, t, supervisor::DefaultConstructors(opts, t, *events, *statusFile, runtime), runtime);
  }

  // The former standard output and error of this process (detached, or
  // handed over in background mode), forwarded into the log for as long as
  // the process lives. Each forwarder owns a descriptor of its own; the
  // readers themselves stay open for a replacement of this image.
  void forward(const OutputReaders& readers) {
    held.output = readers;
    for (const auto& [reader, name] : {std::pair{readers.Stdout, "(stdout)"}, std::pair{readers.Stderr, "(stderr)"}}) {
      if (!reader) continue;
      forwarders.push_back(threads.Start(
          name, [own = std::shared_ptr<log::Reader>(log::FdReader(::fcntl(reader->OsFile(), F_DUPFD_CLOEXEC, 0))),
                 name](std::stop_token stop) { log::ForwardStream(log::LogLevel::Warn, *own, name, stop); }));
    }
  }

  // The supervisor's thread and the workers end, and the process helper
  // with them; the supervisor has stopped, or never started.
  void endEngine() {
    loopThread.Join();
    workers.reset();
    quitHelper.Fire();
  }

  // A signal ended the start-up: say which, leave no pid file behind, and
  // end as a stop by signal ends later.
  int endStartup(bool pidfileWritten) const {
    log::Printf("start-up stopped by signal ({})", signals.StartupSignalName());
    if (pidfileWritten) RemovePidfile(tables.file, pidfile);
    return kExitOK;
  }

  int stoppedOrFatal(const core::Error& error) const {
    if (error.Is(ErrStartupStopped)) return endStartup(true);
    log::Fatal(error.Message());
    return kExitFailed;
  }

  // --- what the entry point lent ---
  rt::Threads& threads;
  config::OptionSet& opts;
  apiclient::Client& client;
  const provider::Tables& tables;
  StartupErrors& errors;
  SignalTask& signals;
  core::Notification stopping;
  discovery::Registry& drivers;

  // --- known from the start ---
  core::Clock& clock;
  const provider::api::Table api;
  const int stage;
  const Retry retry;
  // A copy started by a previous one inherits the lock, and its output
  // readers in background mode, instead of taking them.
  const int parentPid;
  const StartedBy parent;
  const std::string pidfile;
  Probation probation;

  // --- made by the steps, in their order ---
  // What a replacement of this image keeps: the lock file at descriptor 3,
  // in background mode the readers of the own output at 4 and 5.
  HeldFiles held;                            // takeLock, detach
  inventory::OsHostInfo info;                // setUpLogging
  std::vector<rt::Thread> forwarders;        // detach
  std::optional<PidfileGuard> pidfileGuard;  // detach
  bool hostLookedUp = false;                 // detach, for a copy a previous one started
  std::optional<apiclient::Host> foundHost;  // detach or identifyHost
  apiclient::Host host;                      // identifyHost
  std::unique_ptr<rt::Loop> loop;            // buildServices, and on
  std::optional<rt::Workers> workers;
  std::optional<tick::LoopSeconds> seconds;
  std::optional<event::Sender> events;
  std::optional<status::StatusFile> statusFile;
  std::optional<checkinWatch> checkinSink;
  std::optional<checkin::Checkin> checkinState;
  core::Notification quitHelper;  // ends the process helper
  std::shared_ptr<service::Set> services;
  std::vector<std::string> driverAgents;
  std::shared_ptr<discovery::DiscoverService> discoverer;
  command::Inbox commandInbox;
  std::optional<releaseReport> releases;
  std::shared_ptr<supervisor::Supervisor> supervisor;
  rt::Thread loopThread;  // supervise
  supervisor::StopReport report;
};

Daemon::Daemon(const DaemonContext& context) : p_(std::make_unique<parts>(context)) {}
Daemon::~Daemon() = default;

int Daemon::Run() {
  parts& d = *p_;
  for (Step (parts::*step)() : {&parts::checkProbation, &parts::takeLock, &parts::setUpLogging, &parts::reachAPI,
                                &parts::detach, &parts::identifyHost}) {
    if (Step end = (d.*step)()) return *end;
  }
  d.buildServices();
  if (Step end = d.supervise()) return *end;
  return d.shutDown();
}

}  // namespace tq::warden::app

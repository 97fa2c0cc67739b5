#include "warden/app/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "lib/aws/parameter_store.h"
#include "lib/daemon/affinity.h"
#include "lib/daemon/daemon.h"
#include "lib/inventory/inventory.h"
#include "lib/log/log.h"
#include "lib/log/stream.h"
#include "lib/robust/panic.h"
#include "lib/rt/loop.h"
#include "lib/rt/threads.h"
#include "lib/rt/workers.h"
#include "lib/tick/seconds.h"
#include "lib/xnet/resolver.h"
#include "warden/app/agents.h"
#include "warden/app/exit_status.h"
#include "warden/app/handoff.h"
#include "warden/app/lockfile.h"
#include "warden/app/oshost.h"
#include "warden/app/pidfile.h"
#include "warden/app/reach_api.h"
#include "warden/app/retry.h"
#include "warden/app/signals.h"
#include "warden/app/startup.h"
#include "warden/checkin/checkin.h"
#include "warden/command/command_service.h"
#include "warden/discovery/discovery_service.h"
#include "warden/discovery/drivers/awsrds.h"
#include "warden/discovery/drivers/drivers.h"
#include "warden/discovery/drivers/manual.h"
#include "warden/discovery/registry.h"
#include "warden/event/event.h"
#include "warden/prochelper/prochelper.h"
#include "warden/profiling/profile_service.h"
#include "warden/provider/api/api.h"
#include "warden/provider/file/file.h"
#include "warden/provider/kernel/kernel.h"
#include "warden/provider/ps/ps.h"
#include "warden/provider/sys/sys.h"
#include "warden/provider/tables.h"
#include "warden/service/checkin/checkin_service.h"
#include "warden/status/status_file.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::app {
namespace {

// The shutdown event may not hold up a stop for long, whatever the API does.
constexpr core::Duration kShutdownEventLimit = std::chrono::seconds(3);

void writeAll(int fd, std::string_view text) {
  while (fd >= 0 && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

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

// What the daemon runs on, made once by Main.
struct Daemon {
  rt::Threads& threads;
  config::OptionSet& opts;
  apiclient::Client& client;
  const provider::Tables& tables;
  StartupErrors& errors;
  SignalTask& signals;
  core::Notification stopping;
  discovery::Registry& drivers;
  // The drivers' process table: replaced, once the OS host is known, by one
  // that reads other users' listening sockets through the process helper.
  provider::ps::Table& discoveryPs;

  // A signal ended the start-up: say which, leave no pid file behind, and
  // end as a stop by signal ends later.
  int endStartup(const std::string& pidfile) const {
    log::Printf("start-up stopped by signal ({})", signals.StartupSignalName());
    if (!pidfile.empty()) RemovePidfile(tables.file, pidfile);
    return kExitOK;
  }

  int run();
};

int Daemon::run() {
  core::Clock& clock = tables.sys.Clock();
  const provider::api::Table api = provider::api::Table::For(client);
  const int stage = tables.ps.Stage();
  const Retry retry = Retry::Until(clock, signals.StartupStop());
  // A copy started by a previous one inherits the lock, and its output
  // readers in background mode, instead of taking them.
  const int parentPid = ::getppid();
  const StartedBy parent = StartedBySupervisor(tables.env, tables.ps);
  // What a replacement of this image keeps: the lock file at descriptor 3,
  // in background mode the readers of the own output at 4 and 5.
  HeldFiles held;
  provider::file::FilePtr& lock = held.lock;
  if (parent.supervisor) {
    auto file = LockFromParent(tables.file, opts.LockDir(), opts.AppName());
    if (!file) {
      errors.Print(fmt::format("error opening lock file: {}\n", file.error().Message()));
      return kExitLockFailed;
    }
    lock = *file;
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
    lock = *file;
  }

  if (opts.LogType() == "file") {
    if (auto safe = tables.file.PrivateDir(opts.LogDir(), 0755); !safe) {
      errors.Print(fmt::format("unable to create log directory {}: {}\n", opts.LogDir(), safe.error().Message()));
      return kExitLogFailed;
    }
  }
  log::SetupOptions logSetup;
  logSetup.LogType = opts.LogType();
  logSetup.LogDir = opts.LogDir();
  logSetup.Program = opts.AppName();
  logSetup.MaxSizeMB = opts.LogMaxSize();
  logSetup.MaxBackups = static_cast<int>(opts.LogMaxBackups());
  logSetup.Level = static_cast<int>(opts.LogLevel());
  if (auto st = log::SetupFromOptions(logSetup); !st) {
    errors.Print(st.error().Message() + "\n");
    return kExitLogFailed;
  }

  client.SetLogger([](const std::string& warning) { log::Warn(warning); });

  auto info = inventory::GetOsHostInfo(opts.Hostname());
  if (!info) log::Fatalf("couldn't get os info: {}", info.error().Message());

  if (stage == 0) {
    log::Printf("{} version {} starting on host {}{}", opts.AppName(), opts.Version(), info->Hostname,
                opts.Hostname().empty() ? "" : "(forced)");
    ReachSettings reach{opts.StartupNetworkRetries(), opts.StartupNetworkRetryInterval(), parent.supervisor};
    ReachSteps steps{[&api] { return api.Ping->Ping().result; }, xnet::ForceBuiltinResolver,
                     [this](const std::string& text) { errors.Print(text); }};
    auto reached = ReachAPI(reach, steps, retry);
    if (reached.stopped) return endStartup("");
    if (!reached.reached) return kExitNoAPI;
  }
  setRuntimeTuning(tables.env);

  // The former standard output and error of this process (detached, or
  // handed over in background mode), forwarded into the log for as long as
  // the process lives. Each forwarder owns a descriptor of its own; the
  // readers themselves stay open for a replacement of this image.
  std::vector<std::jthread> forwarders;
  auto forward = [&forwarders, &held](const OutputReaders& readers) {
    held.output = readers;
    for (const auto& [reader, name] : {std::pair{readers.Stdout, "(stdout)"}, std::pair{readers.Stderr, "(stderr)"}}) {
      if (reader)
        forwarders.push_back(
            log::WriteStream(log::LogLevel::Warn, ::fcntl(reader->OsFile(), F_DUPFD_CLOEXEC, 0), name));
    }
  };
  std::optional<apiclient::Host> foundHost;
  if (parent.supervisor) {
    if (!parent.replaced) {
      // The previous copy waits for this report until its time limit: the
      // API and the host must be reachable first, so the report vouches for
      // a copy that can run.
      auto found = LookupOsHost(opts, api, retry, *info);
      if (!found) {
        if (found.error().Is(ErrStartupStopped)) return endStartup("");
        log::Fatal(found.error().Message());
      }
      foundHost = *found;
      (void)SyncWithParent(tables, opts.Version(), opts.Foreground(), PidfilePath(opts.PidDir(), opts.AppName()));
    }
    if (!opts.Foreground()) forward(StreamsFromParent(tables.file));
  } else if (!opts.Foreground()) {
    // The copies it starts get the secrets through the environment, which
    // only our account can read, never on their command lines.
    provider::ps::DaemonAttr attr{opts.AppName(),
                                  true,
                                  {&lock},
                                  {{"api-token", "TQ_API_TOKEN"}, {"proxy-uri", "TQ_PROXY_URI"}},
                                  config::kCarriedArgsVar};
    auto outputs = tables.ps.MakeDaemon(attr);
    if (!outputs) log::Fatalf("couldn't daemonize: {}", outputs.error().Message());
    forward({outputs->Stdout, outputs->Stderr});
  }

  const std::string pidfile = PidfilePath(opts.PidDir(), opts.AppName());
  if (auto st = WriteCustomPidfile(tables.file, pidfile, getpid()); !st)
    log::Warnf("unable to write pid file: {}", st.error().Message());
  const PidfileGuard pidfileGuard(tables.file, pidfile, getpid());

  auto stoppedOrFatal = [&](const core::Error& error) -> int {
    if (error.Is(ErrStartupStopped)) return endStartup(pidfile);
    log::Fatal(error.Message());
    return kExitFailed;
  };
  if (!foundHost) {
    auto found = LookupOsHost(opts, api, retry, *info);
    if (!found) return stoppedOrFatal(found.error());
    foundHost = *found;
  }
  apiclient::Host host;
  if (foundHost) {
    host = *foundHost;
  } else {
    auto registered = RegisterOsHost(opts, api, retry, *info);
    if (!registered) return stoppedOrFatal(registered.error());
    host = *registered;
  }
  if (auto st = RegisterOsAgents(opts, api, retry, host.ID); !st) return stoppedOrFatal(st.error());

  // The engine room: the supervisor's loop (on a thread of its own, started
  // with the supervisor), whose whole seconds every ticker of the program
  // shares, and two workers for what blocks. Both threads end before the
  // supervisor goes (below).
  auto loop = rt::Loop::Make(clock);
  if (!loop) log::Fatalf("couldn't make the supervisor's loop: {}", loop.error().Message());
  std::optional<rt::Workers> workers(std::in_place, threads, 2, "worker");
  tick::LoopSeconds seconds(**loop);

  event::Sender events(*api.Events, clock);
  // What operators see with tq-warden-status: kept beside the pid file, whose
  // presence tells that the program runs.
  status::StatusFile statusFile(opts.PidDir(), getpid(), opts.Version(), tables.file, clock);
  checkin::Checkin checkinState(opts.AppName(), opts.Version(), opts.BuildVersion(), *api.Agents, clock, statusFile);
  auto services = std::make_shared<service::Set>();
  auto checkins = std::make_shared<service::CheckinService>(host.ID, opts, checkinState, *api.Events, clock, seconds);
  checkins->SendStartupEvent();
  services->Add(checkins);

  checkKernel(events, info->Version, host.ID);
  core::Notification quitHelper;
  if (opts.FetchConfig()) ApplyAPIOptions(opts, api, host.ID);
  ReportConfig(opts, api, host.ID);
  if (!opts.UseDrivers().empty()) {
    drivers.DisableAllDrivers();
    for (const auto& name : opts.UseDrivers()) drivers.EnableDriver(name);
  }
  const std::vector<std::string> driverAgents = drivers.AgentNames(discovery::DriverFilter::kUsed);
  std::vector<std::string> knownAgents = OsAgents();
  knownAgents.insert(knownAgents.end(), driverAgents.begin(), driverAgents.end());
  log::Debugf("discovery drivers: {}", core::QuotedListText(drivers.DriverNames(discovery::DriverFilter::kUsed)));
  log::Debugf("known agents: {}", core::QuotedListText(knownAgents));
  log::Printf("log level set to {}", log::GetLevel());
  // From here on the discovery's process table reads other users'
  // listening sockets through the process helper where it must, and sees
  // servers in containers only when asked to. The drivers of a round share
  // one pass over the process table and, where they look up directly, one
  // dump of the listening sockets.
  const auto roundInventory =
      provider::ps::Inventory::Default().WithListenerReuse(tables.sys.Clock(), std::chrono::seconds(1));
  discoveryPs = provider::ps::Table::Default(
      tables.file, tables.kernel,
      roundInventory
          .WithBindings(prochelper::GetProcessBindings(quitHelper, opts.ProcessHelper(), host.ID,
                                                       prochelper::Tables{tables.file, tables.ps, tables.env}, events,
                                                       roundInventory.Bindings))
          .WithContainers(opts.DiscoverContainers())
          .WithScanReuse(tables.sys.Clock(), std::chrono::seconds(1)));

  // Discovery: rounds on their own schedule, suspended while the supervisor
  // lists its agents.
  std::shared_ptr<discovery::DiscoverService> discoverer;
  if (opts.HostDiscoveryInterval() > core::Duration::zero() && opts.HostDiscoveryLimit() != 0) {
    discoverer = std::make_shared<discovery::DiscoverService>(
        discovery::OsHost{host.ID, host.Name, info->OS, info->Architecture}, opts, drivers, *api.Hosts, checkinState,
        events, clock, seconds, statusFile);
    services->Add(discoverer);
  }

  // Profiles of the program itself, when the service's staff ask for them.
  if (!opts.Profiling().empty()) {
    auto profiler = profiling::NewProfileService(host.ID, opts, opts.Profiling(), *api.Agents, clock);
    if (profiler) services->Add(*profiler);
    else log::Warnf("prof: {}", profiler.error().Message());
  }

  // Commands queued for this program and its agents, run on their behalf.
  auto commands =
      std::make_shared<command::CommandService>(opts, *api.Agents, command::Tables{tables.file, tables.ps, tables.sys});
  services->Add(commands);

  // The supervisor runs the operating-system agents but this program, and
  // the agents of the discovery drivers in use; it starts and stops the services with itself, and hands over to a new
  // executable of the program through the restart handoff.
  supervisor::Options supOptions;
  supOptions.hostID = host.ID;
  supOptions.osAgents.assign(OsAgents().begin() + 1, OsAgents().end());
  supOptions.otherAgents = driverAgents;
  supOptions.checksum = "sha256";
  supOptions.restart = NewRestartFunc(tables, opts, pidfile, held);
  if (discoverer) {
    supOptions.beforeList = [discoverer] { discoverer->Suspend(); };
    supOptions.afterList = [discoverer] { discoverer->Resume(); };
  }
  supOptions.services = services;
  supOptions.onCommand = [commands](std::uint64_t agentHost, const std::string& agent) {
    commands->Notify(agentHost, agent);
  };
  const supervisor::SupervisorTables supTables{tables.file, tables.env, tables.ps, tables.sys};
  const supervisor::SupervisorRuntime runtime{**loop, *workers};
  auto sup =
      supervisor::NewSupervisor(supOptions, opts, *api.Agents, supTables,
                                supervisor::DefaultConstructors(opts, supTables, events, statusFile, runtime), runtime);
  rt::Thread loopThread = threads.Start("supervisor", [&loop = **loop, sup](std::stop_token stop) {
    std::stop_callback end(stop, [&loop] { loop.Stop(); });
    try {
      loop.Run();
    } catch (const std::exception& e) {
      sup->Failed(e.what());
    } catch (...) {
      sup->Failed("unknown exception");
    }
  });
  commands->SetSupervisor(sup);
  if (!signals.Attach(*sup)) {
    loopThread.Join();
    workers.reset();
    quitHelper.Fire();
    return endStartup(pidfile);
  }
  if (auto st = sup->Start(); !st) {
    log::Warnf("supervisor failed: {}", st.error().Message());
    loopThread.Join();
    workers.reset();
    RemovePidfile(tables.file, pidfile);
    return kExitFailed;
  }
  auto report = sup->Wait();
  loopThread.Join();
  workers.reset();
  // Nothing waits for an answer any more: requests in flight end now, and
  // only the shutdown event is still said, within a bound.
  stopping.Fire();
  const RunEnd end = EndOfRun(opts.AppName(), opts.Version(), report);
  checkin::SendShutdownEvent(client.AfterStop(kShutdownEventLimit)->Events(), clock, host.ID, end.eventText, end.level);
  log::Printf("{} version {} has finished", opts.AppName(), opts.Version());
  RemovePidfile(tables.file, pidfile);
  quitHelper.Fire();
  return end.status;
}

}  // namespace

int Main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the signal mask and the
  // one-processor limit (children get the full set back when they start).
  provider::sys::SetArgs(argc, argv);
  provider::sys::BlockHandledSignals();
  (void)daemon::LimitToOneProcessor();
  robust::InstallTerminateHandler();
  const provider::Tables tables;
  // Every thread of the engine room is made here.
  rt::Threads threads;

  // Logging takes over descriptor 2; the terminal that started the program
  // keeps hearing about start-up failures through a copy of it (above the
  // low descriptors the lock and the handoff use; not inherited).
  const int terminal = fcntl(2, F_DUPFD_CLOEXEC, 10);
  StartupErrors errors([terminal](std::string_view text) { writeAll(terminal, text); });
  // Fired by the first stop: the API client's requests end then.
  core::Notification stopping;
  SignalTask signals(tables.sys, [stopping] { stopping.Fire(); });
  // The discovery drivers, known before the options are parsed (each adds
  // its own).
  provider::ps::Table discoveryPs = tables.ps;
  discovery::Registry drivers(tables.sys);
  discovery::drivers::RegisterDatabaseDrivers(drivers, discoveryPs);
  discovery::drivers::RegisterServiceDrivers(drivers, discoveryPs);
  discovery::drivers::RegisterManualDriver(drivers);
  discovery::drivers::RegisterAwsRdsDriver(drivers, discovery::drivers::AwsRdsTables::Default(tables.env, tables.file));
  StartupEnv env{tq::config::DefaultIo(argc, argv),
                 &tables.sys.Clock(),
                 &errors,
                 DriverCatalog{drivers.DriverNames(discovery::DriverFilter::kAll),
                               drivers.AgentNames(discovery::DriverFilter::kAll)},
                 [&drivers](tq::config::Config& cfg) { drivers.AddConfig(cfg); },
                 stopping};
  env.io.ReadParameterStore = aws::ParameterStoreReader();
  auto outcome = Startup(env);
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  auto& started = std::get<Started>(outcome);
  signals.EnterStartup();
  try {
    return Daemon{threads, *started.opts, *started.client, tables, errors, signals, stopping, drivers, discoveryPs}
        .run();
  } catch (...) {
    robust::CatchPanic(std::current_exception());
  }
  return kExitFailed;
}

}  // namespace tq::warden::app

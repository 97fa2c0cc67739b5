#include "warden/app/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/aws/parameter_store.h"
#include "lib/daemon/affinity.h"
#include "lib/daemon/daemon.h"
#include "lib/inventory/inventory.h"
#include "lib/log/log.h"
#include "lib/log/stream.h"
#include "lib/robust/panic.h"
#include "lib/xnet/resolver.h"
#include "warden/app/oshost.h"
#include "warden/app/pidfile.h"
#include "warden/app/reach_api.h"
#include "warden/app/retry.h"
#include "warden/app/signals.h"
#include "warden/app/startup.h"
#include "warden/checkin/checkin.h"
#include "warden/event/event.h"
#include "warden/prochelper/prochelper.h"
#include "warden/provider/api/api.h"
#include "warden/provider/file/file.h"
#include "warden/provider/kernel/kernel.h"
#include "warden/provider/ps/ps.h"
#include "warden/provider/sys/sys.h"
#include "warden/service/checkin/checkin_service.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::app {
namespace {

using provider::file::Files;

enum ExitStatus { kOK = 0, kFailed = 1, kLockFailed = 5, kLogFailed = 6, kNoAPI = 7 };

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
void checkKernel(const std::string& release, std::uint64_t hostID) {
  if (release.empty()) {
    log::Warn("unable to retrieve kernel release");
    event::Send(hostID, "No Kernel Version", "warn", "Unable to retrieve kernel release");
    return;
  }
  if (provider::kernel::SetRelease(release).supported) {
    log::Debugf("running on kernel {}", release);
  } else {
    log::Warnf("running on unsupported kernel {}", release);
    event::Send(hostID, "Unsupported Kernel", "warn", "Unsupported kernel release " + release);
  }
}

// Settings that shape the memory behaviour of this program and of the
// agents and copies it starts. glibc creates one malloc arena per thread
// that ever contended; two are plenty for a daemon that runs one thread at a
// time, and keep its resident size small. A value already set by the
// administrator wins.
void setRuntimeTuning() { setenv("MALLOC_ARENA_MAX", "2", 0); }

// A signal ended the start-up: say which, leave no pid file behind, and end
// as a stop by signal ends later.
int endStartup(const SignalTask& signals, const std::string& pidfile) {
  log::Printf("start-up stopped by signal ({})", signals.StartupSignalName());
  if (!pidfile.empty()) RemovePidfile(pidfile);
  return kOK;
}

int runDaemon(config::OptionSet& opts, StartupErrors& errors, SignalTask& signals) {
  const int stage = daemon::Stage();
  const Retry retry = Retry::Until(provider::sys::Sys().Clock(), signals.StartupStop());
  provider::file::FilePtr lock;
  if (stage == 0) {
    auto file = Files().Open(opts.LockDir() + "/" + opts.AppName(), O_RDONLY | O_CREAT, 0400, 0755);
    if (!file) {
      errors.Print(fmt::format("error opening lock file: {}\n", file.error().Message()));
      return kLockFailed;
    }
    if (!(*file)->TryLock()) {
      errors.Print("another instance appears to be running\n");
      return kLockFailed;
    }
    lock = *file;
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
    return kLogFailed;
  }

  provider::api::SetLogger([](const std::string& warning) { log::Warn(warning); });

  auto info = inventory::GetOsHostInfo(opts.Hostname());
  if (!info) log::Fatalf("couldn't get os info: {}", info.error().Message());

  if (stage == 0) {
    log::Printf("{} version {} starting on host {}{}", opts.AppName(), opts.Version(), info->Hostname,
                opts.Hostname().empty() ? "" : "(forced)");
    ReachSettings reach{opts.StartupNetworkRetries(), opts.StartupNetworkRetryInterval(), false};
    ReachSteps steps{[] { return provider::api::API().Ping->Ping().result; }, xnet::ForceBuiltinResolver,
                     [&errors](const std::string& text) { errors.Print(text); }};
    auto reached = ReachAPI(reach, steps, retry);
    if (reached.stopped) return endStartup(signals, "");
    if (!reached.reached) return kNoAPI;
  }
  setRuntimeTuning();

  std::vector<std::jthread> forwarders;
  if (!opts.Foreground()) {
    daemon::DetachSpec attr{opts.AppName(), true, {{lock ? lock->OsFile() : 3, lock ? lock->Name() : ""}}};
    auto outputs = daemon::MakeDaemon(attr);
    if (!outputs) log::Fatalf("couldn't daemonize: {}", outputs.error().Message());
    lock = Files().NewFromFd(attr.files[0].fd, attr.files[0].name);
    if (outputs->stdoutReader)
      forwarders.push_back(log::WriteStream(log::LogLevel::Warn, outputs->stdoutReader->fd, "(stdout)"));
    if (outputs->stderrReader)
      forwarders.push_back(log::WriteStream(log::LogLevel::Warn, outputs->stderrReader->fd, "(stderr)"));
  }

  const std::string pidfile = PidfilePath(opts.PidDir(), opts.AppName());
  if (auto st = WriteCustomPidfile(pidfile, getpid()); !st)
    log::Warnf("unable to write pid file: {}", st.error().Message());

  auto stoppedOrFatal = [&](const core::Error& error) -> int {
    if (error.Is(ErrStartupStopped)) return endStartup(signals, pidfile);
    log::Fatal(error.Message());
    return kFailed;
  };
  auto found = LookupOsHost(opts, retry, *info);
  if (!found) return stoppedOrFatal(found.error());
  apiclient::Host host;
  if (*found) {
    host = **found;
  } else {
    auto registered = RegisterOsHost(opts, retry, *info);
    if (!registered) return stoppedOrFatal(registered.error());
    host = *registered;
  }
  if (auto st = RegisterOsAgents(opts, retry, host.ID); !st) return stoppedOrFatal(st.error());

  service::Set services;
  auto checkins = std::make_shared<service::CheckinService>(host.ID, opts);
  checkins->SendStartupEvent();
  services.Add(checkins);

  checkKernel(info->Version, host.ID);
  core::Notification quitHelper;
  provider::ps::SetBindingsLookup(prochelper::GetProcessBindings(quitHelper, opts.ProcessHelper(), host.ID));
  if (opts.FetchConfig()) ApplyAPIOptions(opts, host.ID);
  ReportConfig(opts, host.ID);
  log::Debugf("discovery drivers: {}", core::QuotedListText({}));
  log::Debugf("known agents: {}", core::QuotedListText(OsAgents()));
  log::Printf("log level set to {}", log::GetLevel());
  if (opts.DiscoverContainers()) inventory::EnableNamespaces();
  else inventory::DisableNamespaces();

  auto sup = supervisor::NewIdleSupervisor();
  if (!signals.Attach(*sup)) {
    quitHelper.Fire();
    return endStartup(signals, pidfile);
  }
  if (auto st = sup->Start(); !st) {
    log::Warnf("supervisor failed: {}", st.error().Message());
    RemovePidfile(pidfile);
    return kFailed;
  }
  services.Init();
  services.Start();
  auto report = sup->Wait();
  // Nothing waits for an answer any more: requests in flight end now, and
  // only the shutdown event is still said, within a bound.
  provider::api::CancelRequests();
  services.Stop();
  if (auto* client = provider::api::ProcessClient())
    checkin::SendShutdownEvent(*client->AfterStop(kShutdownEventLimit), host.ID,
                               StopEventText(opts.AppName(), opts.Version(), report.serviceStop, report.reason));
  log::Printf("{} version {} has finished", opts.AppName(), opts.Version());
  RemovePidfile(pidfile);
  quitHelper.Fire();
  return kOK;
}

}  // namespace

int Main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the signal mask and the
  // one-processor limit (children get the full set back when they start).
  provider::sys::SetArgs(argc, argv);
  provider::sys::BlockHandledSignals();
  (void)daemon::LimitToOneProcessor();
  robust::InstallTerminateHandler();

  // Logging takes over descriptor 2; the terminal that started the program
  // keeps hearing about start-up failures through a copy of it (above the
  // low descriptors the lock and the handoff use; not inherited).
  const int terminal = fcntl(2, F_DUPFD_CLOEXEC, 10);
  StartupErrors errors([terminal](std::string_view text) { writeAll(terminal, text); });
  SignalTask signals(provider::sys::Sys(), provider::api::CancelRequests);
  StartupEnv env{tq::config::DefaultIo(argc, argv), &core::SystemClock(), &errors, {}, {}};
  env.io.ReadParameterStore = aws::ParameterStoreReader();
  auto outcome = Startup(env);
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  auto& opts = *std::get<std::unique_ptr<config::OptionSet>>(outcome);
  signals.EnterStartup();
  try {
    return runDaemon(opts, errors, signals);
  } catch (...) {
    robust::CatchPanic(std::current_exception());
  }
  return kFailed;
}

}  // namespace tq::warden::app

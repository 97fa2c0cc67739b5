#include "warden/app/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/aws/parameter_store.h"
#include "lib/daemon/affinity.h"
#include "lib/robust/panic.h"
#include "lib/rt/threads.h"
#include "warden/app/daemon.h"
#include "warden/app/exit_status.h"
#include "warden/app/signals.h"
#include "warden/app/startup.h"
#include "warden/discovery/drivers/awsrds.h"
#include "warden/discovery/drivers/drivers.h"
#include "warden/discovery/drivers/manual.h"
#include "warden/discovery/registry.h"
#include "warden/provider/sys/sys.h"
#include "warden/provider/tables.h"

namespace tq::warden::app {
namespace {

void writeAll(int fd, std::string_view text) {
  while (fd >= 0 && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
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
  // its own); they search the process table the discovery service gives
  // each round.
  discovery::Registry drivers(tables.sys);
  discovery::drivers::RegisterDatabaseDrivers(drivers);
  discovery::drivers::RegisterServiceDrivers(drivers);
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
    Daemon daemon({threads, *started.opts, *started.client, tables, errors, signals, stopping, drivers});
    return daemon.Run();
  } catch (...) {
    robust::CatchPanic(std::current_exception());
  }
  return kExitFailed;
}

}  // namespace tq::warden::app

#pragma once
// The signal-handling task and the text of the stop event.

#include <string>
#include <thread>

#include "lib/core/signal.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::app {

// SIGINT and SIGQUIT stop the supervisor and leave the agents running;
// SIGTERM stops the agents too. Runs until `quit` fires.
[[nodiscard]] std::jthread HandleSignals(supervisor::Supervisor& sup, core::Signal quit);

// "interrupt", "quit", "terminated", …
std::string SignalName(int sig);

// "service <version> stopped" for a service stop, else "<name> <version>
// stopped", then ": <reason>" when there is one.
std::string StopEventText(const std::string& name, const std::string& version, bool serviceStop,
                          const std::string& reason);

}  // namespace tq::warden::app

#include "warden/app/signals.h"

#include <signal.h>

#include <fmt/format.h>

#include "lib/log/log.h"
#include "warden/provider/sys/sys.h"

namespace tq::warden::app {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGKILL: return "killed";
    default: return fmt::format("signal {}", sig);
  }
}

std::jthread HandleSignals(supervisor::Supervisor& sup, core::Signal quit) {
  auto interrupts = std::make_shared<core::Channel<int>>(1);
  auto terminations = std::make_shared<core::Channel<int>>(1);
  provider::sys::Sys().Notify(interrupts, {SIGINT, SIGQUIT});
  provider::sys::Sys().Notify(terminations, {SIGTERM});
  return std::jthread([&sup, quit, interrupts, terminations] {
    while (true) {
      switch (core::WaitAny({&quit, interrupts.get(), terminations.get()})) {
        case 0:
          return;
        case 1: {
          int sig = *interrupts->TryRecv();
          log::Print("supervisor termination requested");
          sup.Stop(false, fmt::format("signal received ({})", SignalName(sig)));
          break;
        }
        default: {
          int sig = *terminations->TryRecv();
          log::Print("service termination requested");
          sup.Stop(true, fmt::format("signal received ({})", SignalName(sig)));
        }
      }
    }
  });
}

std::string StopEventText(const std::string& name, const std::string& version, bool serviceStop,
                          const std::string& reason) {
  std::string text = serviceStop ? "service " + version + " stopped" : name + " " + version + " stopped";
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace tq::warden::app

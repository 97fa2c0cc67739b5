#pragma once
// Coordinated agent updates: every agent program that needs a new release
// gets it, or none does. Three phases: retrieve (each program downloads and
// verifies its release, in a task of its own, and waits), install (all put
// their release in place and wait), and commit (all keep it, or all roll
// back). The supervisor's main loop runs the phases as the steps of one
// configuration cycle.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/channel.h"
#include "warden/supervisor/api_config.h"
#include "warden/supervisor/program.h"

namespace tq::warden::supervisor {

// A step of a configuration cycle, run by the main loop. It returns the
// queue on which the next step (or the end of the cycle: an empty entry)
// will arrive, or null when the cycle is over.
struct ConfigTask;
using ConfigQueue = std::shared_ptr<core::Channel<std::optional<ConfigTask>>>;
struct ConfigTask {
  std::function<ConfigQueue()> run;
};

struct UpdateOptions {
  // Run first, in the retrieve task (waits for the agents being stopped).
  std::function<void()> start;
  // Run last, in the main loop, with the instances whose program was
  // updated (and thereby restarted).
  std::function<void(const std::vector<InstanceID>& updated)> complete;
  // The wanted release per agent name.
  std::map<std::string, ReleaseSpec> programs;
};

// Starts the retrieve phase over `table` (the supervisor's programs, read
// by the retrieve task while the main loop waits for it) and returns the
// queue of the cycle's next step.
ConfigQueue StartUpdate(UpdateOptions options, const std::map<std::string, ProgramPtr>& table);

}  // namespace tq::warden::supervisor

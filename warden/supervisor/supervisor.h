#pragma once
// What the entry point needs of the supervisor: start it, ask it to stop
// (with or without the agents) and wait for the end.

#include <memory>
#include <string>
#include <utility>

#include "lib/core/error.h"

namespace tq::warden::supervisor {

struct StopReport {
  bool serviceStop = false;
  std::string reason;
};

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  virtual core::Status Start() = 0;
  // Asks the supervisor to stop; serviceStop also stops the agents.
  virtual void Stop(bool serviceStop, std::string reason) = 0;
  // Blocks until the supervisor has stopped.
  virtual StopReport Wait() = 0;
};

// Runs nothing and stops when asked: the daemon's main loop until agents
// are supervised.
std::unique_ptr<Supervisor> NewIdleSupervisor();

}  // namespace tq::warden::supervisor

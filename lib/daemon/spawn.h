#pragma once
// Starting a process with an exact descriptor table, through our own fork and
// exec so that the child can be given back the full CPU set (affinity.h).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"

namespace tq::daemon {

struct SpawnRequest {
  std::string path;
  std::vector<std::string> args;  // argument 0 included
  // Entry i becomes descriptor i of the child (-1: closed); the child gets no
  // other descriptors.
  std::vector<int> fds;
  // Absent: the child inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;          // empty: this process's working directory
  bool newSession = false;  // the child becomes a session leader (setsid)
};

// Starts the process and returns its pid once the new program is running (or
// the step that failed: "fork: …", "exec: …", …). The caller owns the child:
// it waits for it, or leaves it when the caller exits anyway. The child starts
// with every signal unblocked and with default handlers.
core::Result<pid_t> SpawnProcess(const SpawnRequest& request);

}  // namespace tq::daemon

#pragma once
// Detaching from the terminal by re-executing the program twice. The process
// the user started (stage 0) starts a copy of itself in a new session (stage
// 1) and exits; that copy starts the daemon (stage 2) and exits. Chosen open
// files, such as a locked lock file, are handed on as descriptors 3, 4, …;
// with capture on, the daemon also receives readers of its own standard
// output and standard error. Operating-system calls go through ops.h.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/error.h"
#include "lib/daemon/ops.h"

namespace tq::daemon {

struct OpenFile {
  int fd = -1;
  std::string name;
  bool operator==(const OpenFile&) const = default;
};

struct DetachSpec {
  // argv[0] of the re-executed copies; empty keeps the current argv[0].
  std::string programName;
  bool captureOutput = false;
  // Stage 0: the files to hand on. Every stage must pass the same number of
  // entries; in the daemon they are replaced by the files received.
  std::vector<OpenFile> files;
  // Options whose values must never stand on a command line, with the
  // environment variable that carries them instead: every local user can
  // read a process's arguments, only its owner its environment. Each
  // "--name=value", "-name=value" or "--name value" is taken out of the
  // arguments of the re-executed copies and its value put in the variable.
  std::vector<std::pair<std::string, std::string>> secretOptions;
  // When set, the names of the options so moved are added (comma-separated)
  // to this variable, so that the daemon can still tell that the operator
  // gave them on the command line.
  std::string movedOptionsVariable;
};

struct DetachedOutputs {
  // Set only with captureOutput: named "stdout" and "stderr", close-on-exec.
  std::optional<OpenFile> stdoutReader;
  std::optional<OpenFile> stderrReader;
};

// This process's stage (0, 1 or 2), read from __DAEMON_STAGE on the first
// call and fixed from then on.
int Stage(const DaemonOps& ops);

// Returns only in the daemon, or with an error in stage 0 (after putting
// __DAEMON_STAGE and the descriptor variables back). Stages 0 and 1 end with
// status 0 once the next stage is running; an error in stage 1 or 2 ends the
// process with status 1, with a message on standard error.
core::Result<DetachedOutputs> MakeDaemon(DetachSpec& attr, const DaemonOps& ops);

}  // namespace tq::daemon

#pragma once
// The operating-system operations daemonization uses, as replaceable slots:
// the caller hands them to every operation; tests pass a table with some
// slots replaced.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/daemon/spawn.h"

namespace tq::daemon {

struct DaemonOps {
  // The variable's value; absent when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> Getenv;
  std::function<core::Status(const std::string& name, const std::string& value)> Setenv;
  std::function<core::Status(const std::string& name)> Unsetenv;
  // Absolute path of the running executable.
  std::function<core::Result<std::string>()> Executable;
  // This process's arguments, argument 0 included.
  std::function<core::Result<std::vector<std::string>>()> Args;
  std::function<core::Result<pid_t>(const SpawnRequest& request)> Spawn;
  // Ends the process without clean-up. Must not return; a replacement in a
  // test throws instead.
  std::function<void(int status)> Exit;
  // The nanosecond part (0…999999999) of the current time.
  std::function<long()> NowNanos;
};

// The real operations: the process environment, /proc/self/exe,
// /proc/self/cmdline, SpawnProcess, _exit after flushing stdio, the wall clock.
DaemonOps DefaultDaemonOps();

}  // namespace tq::daemon

#pragma once
// The pid file: written atomically (temporary file, then rename), removed on
// every way out of the daemon.

#include <optional>
#include <string>

#include "lib/core/error.h"
#include "lib/log/exit.h"
#include "warden/provider/file/file.h"

namespace tq::warden::app {

// <pidDir>/<program>.pid
std::string PidfilePath(const std::string& pidDir, const std::string& program);
core::Status WriteCustomPidfile(const provider::file::Table& files, const std::string& path, int pid);
// The pid the file names; none when it cannot be read or holds anything but
// a pid and a newline.
std::optional<int> ReadPidfile(const provider::file::Table& files, const std::string& path);
// Ignores errors: the file may never have been written.
void RemovePidfile(const provider::file::Table& files, const std::string& path);

// Once the pid file is written, nothing may end the process and leave it
// behind: the service manager and tq-warden-status would take a dead pid for
// the daemon. The guard removes it when the run returns or unwinds, and on
// the way out of a FATAL log call (which ends the process without
// unwinding) — provided it still names this process: a copy that handed
// over to a new one leaves the new copy's pid file alone.
class PidfileGuard {
 public:
  PidfileGuard(const provider::file::Table& files, std::string path, int pid);
  ~PidfileGuard();
  PidfileGuard(const PidfileGuard&) = delete;
  PidfileGuard& operator=(const PidfileGuard&) = delete;

 private:
  void removeIfOurs() const;

  const provider::file::Table& files_;
  const std::string path_;
  const int pid_;
  log::ScopedExit exit_;
};

}  // namespace tq::warden::app

#include "warden/app/pidfile.h"

#include <fmt/format.h>

#include "lib/log/log.h"
#include "warden/provider/file/file.h"

namespace tq::warden::app {

std::string PidfilePath(const std::string& pidDir, const std::string& program) {
  return pidDir + "/" + program + ".pid";
}

core::Status WriteCustomPidfile(const provider::file::Table& files, const std::string& path, int pid) {
  // Others read the pid file; nobody else may change its directory.
  auto written = files.PrivateDir(path.substr(0, path.find_last_of('/')), 0755);
  if (written) written = files.Replace(path, fmt::format("{}\n", pid), 0644);
  if (written) log::Debugf("writeCustomPidfile({}) success", pid);
  return written;
}

void RemovePidfile(const provider::file::Table& files, const std::string& path) { (void)files.Remove(path); }

}  // namespace tq::warden::app

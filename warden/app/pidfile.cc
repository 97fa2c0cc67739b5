#include "warden/app/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "lib/log/log.h"
#include "warden/provider/file/file.h"

namespace tq::warden::app {

std::string PidfilePath(const std::string& pidDir, const std::string& program) {
  return pidDir + "/" + program + ".pid";
}

core::Status WriteCustomPidfile(const provider::file::Table& files, const std::string& path, int pid) {
  static std::mt19937 random{std::random_device{}()};
  std::string tmp =
      fmt::format("{}.tmp.{}.{}", path, getpid(), std::uniform_int_distribution<int>(0, 999999998)(random));
  auto written = [&]() -> core::Status {
    // Others read the pid file; nobody else may change its directory.
    if (auto safe = files.PrivateDir(path.substr(0, path.find_last_of('/')), 0755); !safe) return safe;
    auto file = files.Open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0644, 0755);
    if (!file) return core::Fail(file.error());
    std::string text = fmt::format("{}\n", pid);
    auto put = (*file)->Write(text.data(), text.size());
    auto closed = (*file)->Close();
    if (!put) return core::Fail(put.error());
    if (!closed) return closed;
    return files.Rename(tmp, path);
  }();
  (void)files.Remove(tmp);  // a no-op once renamed
  if (written) log::Debugf("writeCustomPidfile({}) success", pid);
  return written;
}

void RemovePidfile(const provider::file::Table& files, const std::string& path) { (void)files.Remove(path); }

}  // namespace tq::warden::app

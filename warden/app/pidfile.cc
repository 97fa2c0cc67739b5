/*
 * Writes, reads and removes the pid file, and ties its removal to the guard's lifetime and to the
 * log's exit hook. Both routes go through one check that the file still names this process.
 */
#include "warden/app/pidfile.h"

#include <fcntl.h>

#include <climits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "warden/provider/file/file.h"

namespace tq::warden::app {

std::string PidfilePath(const std::string& pidDir, const std::string& program) {
  return pidDir + "/" + program + ".pid";
}

core::Status WriteCustomPidfile(const provider::file::Table& files, const std::string& path, int pid) {
  // Others read the pid file; nobody else may change its directory.
  auto written = files.PrivateDir(path.substr(0, path.find_last_of('/')), 0755);
  // The newline is part of the format: ReadPidfile rejects a file without it.
  if (written) written = files.Replace(path, fmt::format("{}\n", pid), 0644);
  if (written) log::Debugf("writeCustomPidfile({}) success", pid);
  return written;
}

std::optional<int> ReadPidfile(const provider::file::Table& files, const std::string& path) {
  auto file = files.Open(path, O_RDONLY | O_NOFOLLOW, 0, 0);
  if (!file) return std::nullopt;
  char text[32] = {};
  auto got = (*file)->Read(text, sizeof text - 1);
  (void)(*file)->Close();
  if (!got) return std::nullopt;
  std::string_view line(text, *got);
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  auto pid = core::ParseUint(line);
  // The digit test refuses signs and spaces whatever the parser accepts. 2147483647 passes; 0 and
  // 2147483648 do not.
  if (!pid || line.find_first_not_of("0123456789") != std::string_view::npos || *pid == 0 || *pid > INT_MAX)
    return std::nullopt;
  return static_cast<int>(*pid);
}

void RemovePidfile(const provider::file::Table& files, const std::string& path) { (void)files.Remove(path); }

PidfileGuard::PidfileGuard(const provider::file::Table& files, std::string path, int pid)
    : files_(files), path_(std::move(path)), pid_(pid), exit_([this](int status) {
        // Removal comes first because the earlier handler may end the process or throw.
        removeIfOurs();
        if (exit_.Previous()) exit_.Previous()(status);
      }) {}

PidfileGuard::~PidfileGuard() { removeIfOurs(); }

void PidfileGuard::removeIfOurs() const {
  // An unreadable or missing file compares unequal to the pid, so a second call after removal does
  // nothing.
  if (ReadPidfile(files_, path_) != pid_) return;
  RemovePidfile(files_, path_);
}

}  // namespace tq::warden::app

#pragma once
// The pid file: written atomically (temporary file, then rename), removed on
// every way out of the daemon.

#include <string>

#include "lib/core/error.h"
#include "warden/provider/file/file.h"

namespace tq::warden::app {

// <pidDir>/<program>.pid
std::string PidfilePath(const std::string& pidDir, const std::string& program);
core::Status WriteCustomPidfile(const provider::file::Table& files, const std::string& path, int pid);
// Ignores errors: the file may never have been written.
void RemovePidfile(const provider::file::Table& files, const std::string& path);

}  // namespace tq::warden::app

/*
 * Chooses where log lines go and installs the writer for it. SetupFromOptions picks by LogType and
 * hands over to UseLogfile or UseSyslog, which build the new writer first and install it only when
 * that worked, so a failed open or dial does not replace the current one. The level is set last,
 * once the destination is in place.
 */
#include <filesystem>

#include "lib/log/log.h"
#include "lib/log/syslog_writer.h"

namespace tq::log {

core::Status UseLogfile(const std::string& path, const logfile::Options& options, core::Clock& clock) {
  auto writer = logfile::New(path, options, clock);
  if (!writer) return core::Fail(writer.error());
  detail::replaceWriter(std::shared_ptr<Writer>(std::move(*writer)));
  return core::Ok();
}

core::Status UseSyslog(const std::string& tag, const std::string& socketPath) {
  auto writer = DialSyslog(tag, socketPath);
  if (!writer) return core::Fail(writer.error());
  SetDestination({std::shared_ptr<Writer>(std::move(*writer)), false});
  return core::Ok();
}

core::Status SetupFromOptions(const SetupOptions& options) {
  if (options.LogType == "file") {
    // A fresh installation has no log directory yet.
    std::error_code ec;
    std::filesystem::create_directories(options.LogDir, ec);
    if (ec) return core::Fail(fmt::format("unable to create log directory {}: {}", options.LogDir, ec.message()));
    auto path = (std::filesystem::path(options.LogDir) / (options.Program + ".log")).lexically_normal();
    // MaxSizeMB counts decimal megabytes: 10 becomes 10000000 bytes, and 0 stays 0, which turns
    // rotation off.
    logfile::Options fileOptions{
        .MaxSize = options.MaxSizeMB * 1000000,
        .MaxBackups = options.MaxBackups,
        .CaptureStderr = true,
        .CaptureStdout = true,
    };
    if (auto st = UseLogfile(path.string(), fileOptions); !st) return st;
  } else if (options.LogType == "syslog") {
    if (auto st = UseSyslog(options.Program, options.SyslogSocket); !st) return st;
  } else if (options.LogType != "stderr") {
    return core::Fail(fmt::format("illegal value for log-type: {}", options.LogType));
  }
  // Reached for "stderr" too, which changes no destination.
  SetLevel(options.Level);
  return core::Ok();
}

}  // namespace tq::log

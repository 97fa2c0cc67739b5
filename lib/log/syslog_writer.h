#pragma once
// Lines to the local syslog daemon in the BSD form (RFC 3164):
//   <6>Aug 28 12:38:05 tq-warden[4711]: [INFO] pid[4711] text
// always with priority 6 (facility 0, informational) whatever the line's
// level, one datagram per line on a unix datagram socket.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/log/writer.h"

namespace tq::log {

class SyslogWriter final : public Writer {
 public:
  ~SyslogWriter() override;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends one message; after a failed send it reconnects once (the daemon
  // may have restarted) and tries again.
  core::Result<std::size_t> Write(std::string_view line) override;

 private:
  friend core::Result<std::unique_ptr<SyslogWriter>> DialSyslog(std::string, std::string, core::Clock&);
  SyslogWriter(std::string tag, std::string socketPath, core::Clock& clock);

  core::Status connect();
  bool send(const std::string& message);

  std::mutex mu_;
  const std::string tag_;
  const std::string socketPath_;
  core::Clock& clock_;
  int fd_ = -1;
};

inline constexpr int kSyslogPriority = 6;

// Connects to the datagram socket at `socketPath`; the clock stamps messages.
core::Result<std::unique_ptr<SyslogWriter>> DialSyslog(std::string tag, std::string socketPath,
                                                       core::Clock& clock = core::SystemClock());

}  // namespace tq::log

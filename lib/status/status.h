#pragma once
// The daemon's status file: what an operator wants to know at a glance (the
// last check-in and its outcome, whether the API answers, each agent's
// process, discovery's last round, the releases held back after they failed
// and the last update that was rolled back), kept beside the pid file by the
// daemon and read by tq-warden-status. Times are Unix seconds, 0 for never.
// A file written before the releases were reported reads as none held.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"

namespace tq::status {

struct Agent {
  std::string name;
  std::uint64_t host = 0;
  int pid = 0;
  std::string version;
  std::int64_t started = 0;
  std::uint64_t restarts = 0;
};

// A release that failed and is not tried again before `until`.
struct Held {
  std::string program;
  std::string version;
  std::string sum;
  std::string step;  // what failed: "download", "verification", "space", "install", "restore", "handover"
  std::string reason;
  int failures = 0;  // in a row
  std::int64_t until = 0;
};

struct Status {
  int pid = 0;  // the daemon's
  std::string version;
  std::int64_t started = 0;
  std::int64_t updated = 0;
  std::int64_t lastCheckin = 0;
  bool checkinOK = false;
  std::string checkinError;
  bool apiReachable = false;
  std::vector<Agent> agents;  // by name, then host
  std::int64_t lastDiscovery = 0;
  std::uint64_t hostsFound = 0;
  std::vector<Held> held;  // by checksum
  std::int64_t lastRollback = 0;
  std::string lastRollbackText;  // each program's failed step and error
};

// The file's name in the pid file's directory.
inline constexpr std::string_view kFileName = "tq-warden.status";

std::string ToJSON(const Status& status);
// Refused with a message when the text is not a status file.
core::Result<Status> FromJSON(std::string_view text);

}  // namespace tq::status

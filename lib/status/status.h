#pragma once
// The daemon's status file: what an operator wants to know at a glance (the
// last check-in and its outcome, whether the API answers, each agent's
// process, discovery's last round), kept beside the pid file by the daemon
// and read by tq-warden-status. Times are Unix seconds, 0 for never.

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
};

// The file's name in the pid file's directory.
inline constexpr std::string_view kFileName = "tq-warden.status";

std::string ToJSON(const Status& status);
// Refused with a message when the text is not a status file.
core::Result<Status> FromJSON(std::string_view text);

}  // namespace tq::status

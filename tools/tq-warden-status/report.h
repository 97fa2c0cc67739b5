#pragma once
// What tq-warden-status prints: the daemon's status file as a table, or as
// JSON, and whether the daemon is healthy.

#include <cstdint>
#include <string>

#include "lib/status/status.h"

namespace tq::wardenstatus {

struct Reading {
  tq::status::Status status;
  bool running = false;  // the pid file names the status file's pid, and it lives
  std::int64_t now = 0;  // Unix seconds
};

// Healthy: running, and its last check-in succeeded.
bool Healthy(const Reading& r);
std::string Table(const Reading& r);
std::string JSON(const Reading& r);

}  // namespace tq::wardenstatus

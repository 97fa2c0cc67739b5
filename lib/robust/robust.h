#pragma once
// The panic-tolerant runner: keeps a piece of work running across panics
// (C++ exceptions escaping it) as long as they do not come faster than a rate
// limit for longer than a timeout. Background services run their loops
// through it.

#include <functional>
#include <stdexcept>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/time.h"

namespace tq::robust {

struct RunOptions {
  double RateLimit = 0;         // highest tolerated panics per second; 0 means 1
  core::Duration Timeout{};     // how long the rate may stay above RateLimit; 0 means 1 s
  core::Duration RetryDelay{};  // pause after each panic; 0 means none
  bool PrintStack = false;      // hand each panic and its stack to Logger
  // Where PrintStack output goes; empty means date-stamped lines on standard
  // error (which is the log file when logging to a file).
  std::function<void(std::string_view)> Logger{};
  core::Clock* Clock = nullptr;  // the system clock when null
};

// Thrown out of Run when it gives up; it is itself a panic for the caller.
class GiveUp : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls `work` until it returns normally and returns the number of panics it
// survived. The panic rate is followed by a moving average of age Timeout
// (in seconds); once that average has stayed above RateLimit for Timeout,
// the next panic throws GiveUp("giving up after N errors at R/sec since T").
int Run(const std::function<void()>& work, const RunOptions& options = {});

}  // namespace tq::robust

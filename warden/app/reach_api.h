#pragma once
// Start-up's bounded attempts to reach the API, with the one-time switch to
// the built-in DNS resolver when the system resolver rejects our lookups.

#include <cstdint>
#include <functional>
#include <string>

#include "lib/core/error.h"
#include "lib/core/time.h"
#include "warden/app/retry.h"

namespace tq::warden::app {

struct ReachSettings {
  std::int64_t retries = 0;            // tries after the first
  core::Duration interval{};           // pause after a failed try
  bool startedByPreviousCopy = false;  // no retries, no message on stderr
};

struct ReachSteps {
  std::function<core::Status()> ping;
  std::function<void()> forceBuiltinResolver;
  std::function<void(const std::string&)> printError;  // the start-up error writer
};

struct ReachOutcome {
  bool reached = false;
  bool stopped = false;  // a signal ended the start-up meanwhile
  int tries = 0;
  bool resolverForced = false;
  std::string error;  // "error reaching API: …" when not reached
};

ReachOutcome ReachAPI(const ReachSettings& settings, const ReachSteps& steps, const Retry& retry);

}  // namespace tq::warden::app

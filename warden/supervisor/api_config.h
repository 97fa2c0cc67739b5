#pragma once
// The agent list the service answers for this machine, checked and turned
// into the wanted state: which agent runs for which host, the release of
// every agent program and of the supervisor itself, restarts and pending
// commands.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/apiclient/records.h"
#include "lib/core/time.h"
#include "warden/supervisor/program.h"

namespace tq::warden::supervisor {

// The key of an instance.
struct InstanceID {
  std::string agent;
  std::uint64_t host = 0;
  auto operator<=>(const InstanceID&) const = default;
};

// The wanted state.
struct ConfigSpec {
  std::set<InstanceID> instances;
  std::map<std::string, ReleaseSpec> programs;
  std::optional<ReleaseSpec> super;
};

// One checked answer.
struct APIConfig {
  ConfigSpec config;
  std::vector<InstanceID> restarts;  // flagged for a restart
  std::vector<InstanceID> commands;  // with commands pending
  bool restartSuper = false, commandSuper = false, runningSuper = false;
  bool partial = false;  // some agent records were rejected
};

// Compares the LastSeen of the supervisor's record with the last one seen
// and with the clock, and warns about a clock that is off or metrics that
// arrive late.
class LastSeenWatch {
 public:
  void Check(const apiclient::Agent& record, core::Ts now);

 private:
  core::Ts lastLastSeen_ = 0;
};

// Checks the records of one answer (logging what it rejects). `appName`'s
// record is the supervisor's own and must target `hostID`; other records
// count when running, and must name one of `known`. Empty when the answer
// is dropped: a rejected supervisor record, a supervisor record for another
// host, or a rejected agent record without a supervisor record.
std::optional<APIConfig> LoadAgentList(const std::vector<apiclient::Agent>& records, std::uint64_t hostID,
                                       const std::string& appName, const std::vector<std::string>& known,
                                       LastSeenWatch& lastSeen, core::Ts now);

}  // namespace tq::warden::supervisor

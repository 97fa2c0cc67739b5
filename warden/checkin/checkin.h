#pragma once
// The program's own health report: its status (pid, version, source
// revision, start time) and the state of its internal tasks, sent to the API
// on every check-in; plus the start-up and shut-down events.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "lib/apiclient/client.h"
#include "lib/core/clock.h"
#include "warden/status/status_file.h"

namespace tq::warden::checkin {

class Checkin {
 public:
  // The status starts now, with this process's pid and the source revision
  // (the last word of `buildVersion`).
  // Each check-in's outcome also goes to `status`.
  Checkin(std::string agentName, const std::string& version, const std::string& buildVersion,
          apiclient::AgentsService& agents, core::Clock& clock, status::Sink& status = status::NoStatus());
  // Stores the task's status ("Exited" keeps the last known outcome) and
  // returns what was stored.
  std::string Update(const std::string& task, const std::string& status, const std::string& eventID);
  void Send(std::uint64_t host);
  apiclient::AgentStatus Status() const;  // with the task list, for tests and reports

 private:
  const std::string agentName_;
  apiclient::AgentsService& agents_;
  core::Clock& clock_;
  status::Sink& statusSink_;
  mutable std::mutex mu_;
  apiclient::AgentStatus status_;
  std::map<std::string, apiclient::AgentTaskStatus> tasks_;
};

void SendStartupEvent(apiclient::EventsService& events, core::Clock& clock, std::uint64_t host,
                      const std::string& agentName, const std::string& version);
// `level` is "info" for a stop asked for, "warn" for a failure.
void SendShutdownEvent(apiclient::EventsService& events, core::Clock& clock, std::uint64_t host,
                       const std::string& message, const std::string& level = "info");

}  // namespace tq::warden::checkin

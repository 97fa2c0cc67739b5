#pragma once
// The program's own health report: its status (pid, version, source
// revision, start time) and the state of its internal tasks, sent to the API
// on every check-in; plus the start-up and shut-down events.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "lib/apiclient/client.h"

namespace tq::warden::checkin {

class Checkin {
 public:
  void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
             apiclient::Client* client);
  // Stores the task's status ("Exited" keeps the last known outcome) and
  // returns what was stored.
  std::string Update(const std::string& task, const std::string& status, const std::string& eventID);
  void Send(std::uint64_t host);
  apiclient::AgentStatus Status() const;  // with the task list, for tests and reports

 private:
  mutable std::mutex mu_;
  apiclient::AgentStatus status_;
  std::map<std::string, apiclient::AgentTaskStatus> tasks_;
  std::string agentName_;
  apiclient::Client* client_ = nullptr;
};

// The process-wide check-in state.
Checkin& Process();

void SendStartupEvent(apiclient::Client& client, std::uint64_t host, const std::string& agentName,
                      const std::string& version);
void SendShutdownEvent(apiclient::Client& client, std::uint64_t host, const std::string& message);

}  // namespace tq::warden::checkin

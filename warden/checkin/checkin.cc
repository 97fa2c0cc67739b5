#include "warden/checkin/checkin.h"

#include <unistd.h>

#include <fmt/format.h>

#include "lib/log/log.h"
#include "warden/event/event.h"

namespace tq::warden::checkin {

Checkin::Checkin(std::string agentName, const std::string& version, const std::string& buildVersion,
                 apiclient::AgentsService& agents, core::Clock& clock, status::Sink& status)
    : agentName_(std::move(agentName)), agents_(agents), clock_(clock), statusSink_(status) {
  core::Ts t = core::TsFromTime(clock_.Now());
  auto space = buildVersion.rfind(' ');
  status_.Pid = getpid();
  status_.Version = version;
  status_.Started = t;
  status_.Sha = space != std::string::npos && space > 0 ? buildVersion.substr(space + 1) : "";
  status_.Ts = t;
}
std::string Checkin::Update(const std::string& task, const std::string& status, const std::string& eventID) {
  std::lock_guard lock(mu_);
  std::string previous;
  if (auto it = tasks_.find(task); it != tasks_.end()) previous = it->second.Status;
  std::string stored = status;
  if (status == "Exited") {
    if (previous.empty() || previous == "OK" || previous == "Started" || previous == "ExitedOK") stored = "ExitedOK";
    else if (previous == "Warn" || previous == "ExitedWarn") stored = "ExitedWarn";
  }
  tasks_[task] = apiclient::AgentTaskStatus{task, stored, eventID, core::TsFromTime(clock_.Now())};
  return stored;
}

apiclient::AgentStatus Checkin::Status() const {
  std::lock_guard lock(mu_);
  apiclient::AgentStatus copy = status_;
  copy.Tasks.emplace();
  for (const auto& [name, task] : tasks_) copy.Tasks->push_back(task);
  return copy;
}

void Checkin::Send(std::uint64_t host) {
  {
    std::lock_guard lock(mu_);
    status_.Ts = core::TsFromTime(clock_.Now());
  }
  auto done = agents_.CheckIn(host, agentName_, Status());
  if (!done.ok()) {
    log::Warn("checkin failed: " + done.result.error().Message());
    statusSink_.CheckedIn(false, done.response.has_value(), done.result.error().Message());
  } else if (done.response->StatusCode != 200) {
    log::Printf("checkin failed with http status {} {}", done.response->StatusCode, done.response->Status);
    statusSink_.CheckedIn(false, true, "HTTP status " + done.response->Status);
  } else {
    log::Print("checkin OK");
    statusSink_.CheckedIn(true, true, "");
  }
}

void SendStartupEvent(apiclient::EventsService& events, core::Clock& clock, std::uint64_t host,
                      const std::string& agentName, const std::string& version) {
  auto e =
      event::Build(clock, host, "Agent Startup", "info", fmt::format("{} starting version {}", agentName, version));
  if (events.Create(e).ok()) log::Print("sent agent startup event to API");
  else log::Print("could not send agent startup event to API");
}

void SendShutdownEvent(apiclient::EventsService& events, core::Clock& clock, std::uint64_t host,
                       const std::string& message, const std::string& level) {
  log::Print("sending shutdown event");
  auto e = event::Build(clock, host, "Agent Shutdown", level, message);
  auto done = events.Create(e);
  if (!done.ok()) log::Print("could not send shutdown event: " + done.result.error().Message());
}

}  // namespace tq::warden::checkin

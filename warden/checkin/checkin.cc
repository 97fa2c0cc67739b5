#include "warden/checkin/checkin.h"

#include <unistd.h>

#include <fmt/format.h>

#include "lib/ident/ident.h"
#include "lib/log/log.h"
#include "warden/provider/sys/sys.h"

namespace tq::warden::checkin {
namespace {

core::Ts now() { return core::TsFromTime(provider::sys::Sys().Now()); }

apiclient::Event event(std::uint64_t host, const std::string& type, const std::string& message) {
  apiclient::Event e;
  e.Start = now();
  e.UUID = ident::Rand();
  e.Host = host;
  e.Type = type;
  e.Level = "info";
  e.Message = message;
  return e;
}

}  // namespace

void Checkin::Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
                    apiclient::Client* client) {
  std::lock_guard lock(mu_);
  core::Ts t = now();
  auto space = buildVersion.rfind(' ');
  status_.Pid = getpid();
  status_.Version = version;
  status_.Started = t;
  status_.Sha = space != std::string::npos && space > 0 ? buildVersion.substr(space + 1) : "";
  status_.Ts = t;
  agentName_ = agentName;
  client_ = client;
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
  tasks_[task] = apiclient::AgentTaskStatus{task, stored, eventID, now()};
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
  apiclient::AgentStatus status;
  std::string agent;
  apiclient::Client* client;
  {
    std::lock_guard lock(mu_);
    status_.Ts = now();
    agent = agentName_;
    client = client_;
  }
  status = Status();
  if (client == nullptr) {
    log::Warn("checkin failed: no API client");
    return;
  }
  auto done = client->Agents().CheckIn(host, agent, status);
  if (!done.ok()) log::Warn("checkin failed: " + done.result.error().Message());
  else if (done.response->StatusCode != 200)
    log::Printf("checkin failed with http status {} {}", done.response->StatusCode, done.response->Status);
  else log::Print("checkin OK");
}

Checkin& Process() {
  static Checkin state;
  return state;
}

void SendStartupEvent(apiclient::Client& client, std::uint64_t host, const std::string& agentName,
                      const std::string& version) {
  auto e = event(host, "Agent Startup", fmt::format("{} starting version {}", agentName, version));
  if (client.Events().Create(e).ok()) log::Print("sent agent startup event to API");
  else log::Print("could not send agent startup event to API");
}

void SendShutdownEvent(apiclient::Client& client, std::uint64_t host, const std::string& message) {
  log::Print("sending shutdown event");
  auto e = event(host, "Agent Shutdown", message);
  auto done = client.Events().Create(e);
  if (!done.ok()) log::Print("could not send shutdown event: " + done.result.error().Message());
}

}  // namespace tq::warden::checkin

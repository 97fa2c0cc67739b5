#pragma once
// What the development API holds: hosts, the agents wanted for each, the
// options it keeps for agents, queued commands, and everything the program
// sent (check-ins, events, configuration reports, logs, profiles,
// registrations). Optionally saved to a JSON file after every change.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/apiclient/records.h"
#include "lib/core/error.h"

namespace tq::devapi {

using apiclient::Agent;
using apiclient::Host;

struct Received {
  nlohmann::json checkins = nlohmann::json::array();
  nlohmann::json events = nlohmann::json::array();
  nlohmann::json configReports = nlohmann::json::array();
  nlohmann::json logs = nlohmann::json::array();
  nlohmann::json profiles = nlohmann::json::array();
  nlohmann::json registrations = nlohmann::json::array();
  nlohmann::json commandResults = nlohmann::json::array();
};

class State {
 public:
  explicit State(std::string stateFile = "");
  core::Status Load();

  // Every operation takes the lock; callers never hold references across calls.
  std::vector<Host> FindHosts(const std::map<std::string, std::string>& filters);
  Host CreateHost(Host host, std::uint32_t now);
  bool DeleteHost(std::uint64_t id);
  bool ModifyHost(std::uint64_t id, const apiclient::HostProperties& props);
  std::optional<Host> GetHost(std::uint64_t id);

  std::vector<Agent> Agents(std::uint64_t host);
  void SetAgents(std::uint64_t host, std::vector<Agent> agents);         // replaces the wanted list
  void PutAgents(std::uint64_t host, const std::vector<Agent>& agents);  // adds or updates by name
  std::int64_t Expires();
  void SetExpires(std::int64_t seconds);

  apiclient::StringMap AgentConfig(std::uint64_t host, const std::string& agent);
  void SetAgentConfig(std::uint64_t host, const std::string& agent, apiclient::StringMap config);
  apiclient::StringMap HostConfig(std::uint64_t host);
  void SetHostConfig(std::uint64_t host, apiclient::StringMap config);
  apiclient::StringMap CurrentConfig(std::uint64_t host, const std::string& agent);

  std::vector<apiclient::Command> Commands(std::uint64_t host, const std::string& agent);
  apiclient::Command QueueCommand(std::uint64_t host, const std::string& agent, const std::string& line);
  void CompleteCommand(std::uint64_t host, const std::string& agent, const apiclient::Command& command);

  apiclient::HostAgentsResponse Register(const apiclient::HostAgentsRequest& request, std::uint32_t now);

  void Record(const std::string& kind, nlohmann::json entry);
  nlohmann::json Dump();

 private:
  void saveLocked();
  std::string key(std::uint64_t host, const std::string& agent) const { return std::to_string(host) + "/" + agent; }

  std::mutex mu_;
  std::string stateFile_;
  std::uint64_t nextHostID_ = 1000;
  std::uint64_t nextCommandID_ = 1;
  std::int64_t expires_ = 0;
  std::map<std::uint64_t, Host> hosts_;
  std::map<std::uint64_t, std::vector<Agent>> agents_;
  std::map<std::string, apiclient::StringMap> agentConfig_;  // "host/agent"
  std::map<std::uint64_t, apiclient::StringMap> hostConfig_;
  std::map<std::string, apiclient::ConfigData> currentConfig_;  // "host/agent"
  std::map<std::string, std::vector<apiclient::Command>> commands_;
  Received received_;
};

}  // namespace tq::devapi

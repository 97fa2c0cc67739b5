#pragma once
// The service API's records in their JSON wire form. Lists that may be
// absent are optional: absent travels as null, empty as []. Fields marked
// "omitted when empty" are left out of the JSON when zero, empty or absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/time.h"

namespace tq::apiclient {

using StringMap = std::map<std::string, std::string>;

struct Host {
  std::uint64_t ID = 0;
  std::string UUID;
  core::Ts Created = 0, Updated = 0, Deleted = 0, LastSeen = 0;
  std::uint64_t Parent = 0;
  std::uint64_t Cluster = 0;
  std::string Name;
  std::optional<std::string> DisplayName;  // omitted when absent
  std::optional<std::vector<std::string>> Bindings;
  std::string Type;
  std::string Description;
  std::int64_t Status = 0;
  std::optional<std::vector<nlohmann::json>> Tags;
  std::string Os;
  std::string Arch;
  StringMap Options;      // omitted when empty
  StringMap Credentials;  // omitted when empty
  core::Ts Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;
  bool operator==(const Host&) const = default;
};

struct Agent {
  std::string Agent;
  std::uint64_t OsHost = 0;
  std::uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string CDNPath;
  std::string Checksum;
  std::string ChecksumSha256;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  std::int64_t CommandsPending = 0;
  std::string Status;
  core::Ts LastSuccessTs = 0, LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  core::Ts LastSeen = 0;
  StringMap Config;  // omitted when empty
  bool operator==(const struct Agent&) const = default;
};

struct HostAgents {
  struct Host Host;
  std::optional<std::vector<struct Agent>> Agents;
  bool operator==(const HostAgents&) const = default;
};

struct HostAgentsRequest {
  std::uint64_t Parent = 0;  // omitted when 0
  std::optional<std::vector<HostAgents>> Data;
  bool operator==(const HostAgentsRequest&) const = default;
};

struct Result {
  std::int64_t StatusCode = 0;
  std::string Description;  // omitted when empty
  bool operator==(const Result&) const = default;
};

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data;
  std::optional<std::vector<struct Result>> Results;
  bool operator==(const HostAgentsResponse&) const = default;
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  core::Ts Ts = 0;
  bool operator==(const AgentTaskStatus&) const = default;
};

struct AgentStatus {
  std::int64_t Pid = 0;
  std::string Version;
  core::Ts Started = 0;
  std::string Sha;
  core::Ts Ts = 0;
  std::optional<std::vector<AgentTaskStatus>> Tasks;
  bool operator==(const AgentStatus&) const = default;
};

struct Event {
  core::Ts Start = 0;
  std::string UUID;
  std::uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  std::uint64_t Digest = 0;  // travels as a JSON string of decimal digits
  std::string Message;
  std::string Meta;
  std::string Action;       // omitted when empty
  std::uint32_t Alert = 0;  // omitted when 0
  bool Internal = false;    // omitted when false
  bool Resolved = false;    // omitted when false
  bool operator==(const Event&) const = default;
};

struct Command {
  std::uint64_t Id = 0;
  std::string Command;
  std::string Result;
  bool operator==(const struct Command&) const = default;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // omitted when empty
  bool Sensitive = false;            // omitted when false
  bool operator==(const ConfigElem&) const = default;
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // key "Elems"
  bool operator==(const ConfigData&) const = default;
};

struct HostID {
  std::int64_t ID = 0;
  std::string Hash;
  std::uint32_t Env = 0;
  bool operator==(const HostID&) const = default;
};

// Envelopes of list answers.
struct AgentList {
  std::optional<std::vector<Agent>> Data;
  std::int64_t Expires = 0;  // omitted when 0
};
struct HostList {
  std::optional<std::vector<Host>> Data;
};
struct CommandContainer {
  std::optional<std::vector<Command>> Data;
};

// The body that corrects a registered host's identity, OS and architecture.
struct HostProperties {
  std::string UUID, Os, Arch;  // each omitted when empty
};

#define TQ_API_JSON(Type)                         \
  void to_json(nlohmann::json& j, const Type& v); \
  void from_json(const nlohmann::json& j, Type& v);
TQ_API_JSON(Host)
TQ_API_JSON(Agent)
TQ_API_JSON(HostAgents)
TQ_API_JSON(HostAgentsRequest)
TQ_API_JSON(Result)
TQ_API_JSON(HostAgentsResponse)
TQ_API_JSON(AgentTaskStatus)
TQ_API_JSON(AgentStatus)
TQ_API_JSON(Event)
TQ_API_JSON(Command)
TQ_API_JSON(ConfigElem)
TQ_API_JSON(ConfigData)
TQ_API_JSON(HostID)
TQ_API_JSON(AgentList)
TQ_API_JSON(HostList)
TQ_API_JSON(CommandContainer)
TQ_API_JSON(HostProperties)
#undef TQ_API_JSON

}  // namespace tq::apiclient

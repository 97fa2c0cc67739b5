#include "lib/apiclient/records.h"

#include <string>

namespace tq::apiclient {
namespace {

using nlohmann::json;

// Missing keys and nulls leave the zero value.
template <class T>
void get(const json& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(v);
}

template <class T>
void getList(const json& j, const char* key, std::optional<std::vector<T>>& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  v = it->get<std::vector<T>>();
}

template <class T>
void putList(json& j, const char* key, const std::optional<std::vector<T>>& v) {
  j[key] = v ? json(*v) : json(nullptr);
}

template <class T>
void putUnlessEmpty(json& j, const char* key, const T& v) {
  if (v != T{}) j[key] = v;
}

}  // namespace

void to_json(json& j, const Host& v) {
  j = json::object();
  j["id"] = v.ID;
  j["uuid"] = v.UUID;
  j["created"] = v.Created;
  j["updated"] = v.Updated;
  j["deleted"] = v.Deleted;
  j["lastSeen"] = v.LastSeen;
  j["parent"] = v.Parent;
  j["cluster"] = v.Cluster;
  j["name"] = v.Name;
  if (v.DisplayName) j["displayName"] = *v.DisplayName;
  putList(j, "bindings", v.Bindings);
  j["type"] = v.Type;
  j["description"] = v.Description;
  j["status"] = v.Status;
  putList(j, "tags", v.Tags);
  j["os"] = v.Os;
  j["arch"] = v.Arch;
  putUnlessEmpty(j, "options", v.Options);
  putUnlessEmpty(j, "credentials", v.Credentials);
  j["discovered"] = v.Discovered;
  j["hidden"] = v.Hidden;
  j["isNameUnique"] = v.IsNameUnique;
}

void from_json(const json& j, Host& v) {
  get(j, "id", v.ID);
  get(j, "uuid", v.UUID);
  get(j, "created", v.Created);
  get(j, "updated", v.Updated);
  get(j, "deleted", v.Deleted);
  get(j, "lastSeen", v.LastSeen);
  get(j, "parent", v.Parent);
  get(j, "cluster", v.Cluster);
  get(j, "name", v.Name);
  if (auto it = j.find("displayName"); it != j.end() && !it->is_null()) v.DisplayName = it->get<std::string>();
  getList(j, "bindings", v.Bindings);
  get(j, "type", v.Type);
  get(j, "description", v.Description);
  get(j, "status", v.Status);
  getList(j, "tags", v.Tags);
  get(j, "os", v.Os);
  get(j, "arch", v.Arch);
  get(j, "options", v.Options);
  get(j, "credentials", v.Credentials);
  get(j, "discovered", v.Discovered);
  get(j, "hidden", v.Hidden);
  get(j, "isNameUnique", v.IsNameUnique);
}

void to_json(json& j, const Agent& v) {
  j = json::object();
  j["agent"] = v.Agent;
  j["osHost"] = v.OsHost;
  j["targetHost"] = v.TargetHost;
  j["version"] = v.Version;
  j["currentVersion"] = v.CurrentVersion;
  j["cdnPath"] = v.CDNPath;
  j["checksum"] = v.Checksum;
  j["checksumSha256"] = v.ChecksumSha256;
  j["autoUpgrade"] = v.AutoUpgrade;
  j["isSupervisor"] = v.IsSupervisor;
  j["running"] = v.Running;
  j["enabled"] = v.Enabled;
  j["active"] = v.Active;
  j["needsRestart"] = v.NeedsRestart;
  j["commandsPending"] = v.CommandsPending;
  j["status"] = v.Status;
  j["lastSuccessTs"] = v.LastSuccessTs;
  j["lastErrorTs"] = v.LastErrorTs;
  j["lastErrorDesc"] = v.LastErrorDesc;
  j["lastErrorEvent"] = v.LastErrorEvent;
  j["lastSeen"] = v.LastSeen;
  putUnlessEmpty(j, "config", v.Config);
}

void from_json(const json& j, Agent& v) {
  get(j, "agent", v.Agent);
  get(j, "osHost", v.OsHost);
  get(j, "targetHost", v.TargetHost);
  get(j, "version", v.Version);
  get(j, "currentVersion", v.CurrentVersion);
  get(j, "cdnPath", v.CDNPath);
  get(j, "checksum", v.Checksum);
  get(j, "checksumSha256", v.ChecksumSha256);
  get(j, "autoUpgrade", v.AutoUpgrade);
  get(j, "isSupervisor", v.IsSupervisor);
  get(j, "running", v.Running);
  get(j, "enabled", v.Enabled);
  get(j, "active", v.Active);
  get(j, "needsRestart", v.NeedsRestart);
  get(j, "commandsPending", v.CommandsPending);
  get(j, "status", v.Status);
  get(j, "lastSuccessTs", v.LastSuccessTs);
  get(j, "lastErrorTs", v.LastErrorTs);
  get(j, "lastErrorDesc", v.LastErrorDesc);
  get(j, "lastErrorEvent", v.LastErrorEvent);
  get(j, "lastSeen", v.LastSeen);
  get(j, "config", v.Config);
}

void to_json(json& j, const HostAgents& v) {
  j = json::object();
  j["host"] = v.Host;
  putList(j, "agents", v.Agents);
}
void from_json(const json& j, HostAgents& v) {
  get(j, "host", v.Host);
  getList(j, "agents", v.Agents);
}

void to_json(json& j, const HostAgentsRequest& v) {
  j = json::object();
  putUnlessEmpty(j, "parent", v.Parent);
  putList(j, "data", v.Data);
}
void from_json(const json& j, HostAgentsRequest& v) {
  get(j, "parent", v.Parent);
  getList(j, "data", v.Data);
}

void to_json(json& j, const Result& v) {
  j = json::object();
  j["statusCode"] = v.StatusCode;
  putUnlessEmpty(j, "description", v.Description);
}
void from_json(const json& j, Result& v) {
  get(j, "statusCode", v.StatusCode);
  get(j, "description", v.Description);
}

void to_json(json& j, const HostAgentsResponse& v) {
  j = json::object();
  putList(j, "data", v.Data);
  putList(j, "results", v.Results);
}
void from_json(const json& j, HostAgentsResponse& v) {
  getList(j, "data", v.Data);
  getList(j, "results", v.Results);
}

void to_json(json& j, const AgentTaskStatus& v) {
  j = json{{"name", v.Name}, {"status", v.Status}, {"event", v.Event}, {"ts", v.Ts}};
}
void from_json(const json& j, AgentTaskStatus& v) {
  get(j, "name", v.Name);
  get(j, "status", v.Status);
  get(j, "event", v.Event);
  get(j, "ts", v.Ts);
}

void to_json(json& j, const AgentStatus& v) {
  j = json{{"pid", v.Pid}, {"version", v.Version}, {"started", v.Started}, {"sha", v.Sha}, {"ts", v.Ts}};
  putList(j, "tasks", v.Tasks);
}
void from_json(const json& j, AgentStatus& v) {
  get(j, "pid", v.Pid);
  get(j, "version", v.Version);
  get(j, "started", v.Started);
  get(j, "sha", v.Sha);
  get(j, "ts", v.Ts);
  getList(j, "tasks", v.Tasks);
}

void to_json(json& j, const Event& v) {
  j = json::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  putUnlessEmpty(j, "category", v.Category);
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = v.Duration;
  j["level"] = v.Level;
  j["score"] = v.Score;
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  putUnlessEmpty(j, "action", v.Action);
  putUnlessEmpty(j, "alert", v.Alert);
  putUnlessEmpty(j, "internal", v.Internal);
  putUnlessEmpty(j, "resolved", v.Resolved);
}
void from_json(const json& j, Event& v) {
  get(j, "start", v.Start);
  get(j, "uuid", v.UUID);
  get(j, "host", v.Host);
  get(j, "type", v.Type);
  get(j, "category", v.Category);
  get(j, "group", v.Group);
  get(j, "metric", v.Metric);
  get(j, "duration", v.Duration);
  get(j, "level", v.Level);
  get(j, "score", v.Score);
  if (auto it = j.find("digest"); it != j.end() && !it->is_null())
    v.Digest = it->is_string() ? std::stoull(it->get<std::string>()) : it->get<std::uint64_t>();
  get(j, "message", v.Message);
  get(j, "meta", v.Meta);
  get(j, "action", v.Action);
  get(j, "alert", v.Alert);
  get(j, "internal", v.Internal);
  get(j, "resolved", v.Resolved);
}

void to_json(json& j, const Command& v) { j = json{{"id", v.Id}, {"command", v.Command}, {"result", v.Result}}; }
void from_json(const json& j, Command& v) {
  get(j, "id", v.Id);
  get(j, "command", v.Command);
  get(j, "result", v.Result);
}

void to_json(json& j, const ConfigElem& v) {
  j = json::object();
  j["value"] = v.Value ? json(*v.Value) : json(nullptr);
  putUnlessEmpty(j, "source", v.Source);
  putUnlessEmpty(j, "sensitive", v.Sensitive);
}
void from_json(const json& j, ConfigElem& v) {
  if (auto it = j.find("value"); it != j.end() && !it->is_null()) v.Value = it->get<std::string>();
  get(j, "source", v.Source);
  get(j, "sensitive", v.Sensitive);
}

void to_json(json& j, const ConfigData& v) { j = json{{"Elems", v.Elems}}; }
void from_json(const json& j, ConfigData& v) { get(j, "Elems", v.Elems); }

void to_json(json& j, const HostID& v) { j = json{{"id", v.ID}, {"hash", v.Hash}, {"env", v.Env}}; }
void from_json(const json& j, HostID& v) {
  get(j, "id", v.ID);
  get(j, "hash", v.Hash);
  get(j, "env", v.Env);
}

void to_json(json& j, const AgentList& v) {
  j = json::object();
  putList(j, "data", v.Data);
  putUnlessEmpty(j, "expires", v.Expires);
}
void from_json(const json& j, AgentList& v) {
  getList(j, "data", v.Data);
  get(j, "expires", v.Expires);
}

void to_json(json& j, const HostList& v) {
  j = json::object();
  putList(j, "data", v.Data);
}
void from_json(const json& j, HostList& v) { getList(j, "data", v.Data); }

void to_json(json& j, const CommandContainer& v) {
  j = json::object();
  putList(j, "data", v.Data);
}
void from_json(const json& j, CommandContainer& v) { getList(j, "data", v.Data); }

void to_json(json& j, const HostProperties& v) {
  j = json::object();
  putUnlessEmpty(j, "uuid", v.UUID);
  putUnlessEmpty(j, "os", v.Os);
  putUnlessEmpty(j, "arch", v.Arch);
}
void from_json(const json& j, HostProperties& v) {
  get(j, "uuid", v.UUID);
  get(j, "os", v.Os);
  get(j, "arch", v.Arch);
}

}  // namespace tq::apiclient

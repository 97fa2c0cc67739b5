/*
 * Keeps the development server's data in maps behind one mutex, with an optional JSON file behind
 * them. Load fills the maps from that file; the methods that set hosts, wanted agents, options or
 * commands end in saveLocked, which writes the whole document again while the lock is still held.
 * What clients report goes through Record, Register and CompleteCommand into received_, which Dump
 * shows but the file does not hold. The mutex is not recursive, so a method that holds it must not
 * call another one that locks.
 */
#include "tools/tq-devapi/state.h"

#include <fstream>
#include <sstream>

namespace tq::devapi {

using nlohmann::json;

State::State(std::string stateFile) : stateFile_(std::move(stateFile)) {}

// With no file name, or a file that cannot be opened, this succeeds and leaves the defaults. Each
// value() call falls back to the member's present value, so a file lacking a key leaves that
// member as it was. A JSON error becomes a failed status, but members read before the error keep
// what was loaded.
core::Status State::Load() {
  if (stateFile_.empty()) return core::Ok();
  std::ifstream in(stateFile_);
  if (!in) return core::Ok();  // a first run starts empty
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    json doc = json::parse(ss.str());
    std::lock_guard lock(mu_);
    nextHostID_ = doc.value("nextHostID", nextHostID_);
    nextCommandID_ = doc.value("nextCommandID", nextCommandID_);
    expires_ = doc.value("expires", expires_);
    // A named object rather than a temporary: items() refers to the object it is called on, and a
    // temporary would be gone before the loop body ran.
    const json none = json::object();
    for (const auto& h : doc.contains("hosts") ? doc["hosts"] : none) {
      auto host = h.get<Host>();
      hosts_[host.ID] = host;
    }
    for (const auto& [id, list] : (doc.contains("agents") ? doc["agents"] : none).items())
      agents_[std::stoull(id)] = list.get<std::vector<Agent>>();
    agentConfig_ = doc.value("agentConfig", agentConfig_);
    for (const auto& [id, cfg] : (doc.contains("hostConfig") ? doc["hostConfig"] : none).items())
      hostConfig_[std::stoull(id)] = cfg.get<apiclient::StringMap>();
    commands_ = doc.value("commands", commands_);
  } catch (const json::exception& e) {
    return core::Fail("state file " + stateFile_ + ": " + e.what());
  }
  return core::Ok();
}

// The caller must hold mu_. Reported configurations and received_ are not written, so they start
// empty after a restart.
void State::saveLocked() {
  if (stateFile_.empty()) return;
  json doc;
  doc["nextHostID"] = nextHostID_;
  doc["nextCommandID"] = nextCommandID_;
  doc["expires"] = expires_;
  doc["hosts"] = json::array();
  for (const auto& [id, h] : hosts_) doc["hosts"].push_back(h);
  // JSON object keys are strings, so host IDs are written as decimal text, and Load turns them
  // back with stoull.
  doc["agents"] = json::object();
  for (const auto& [id, list] : agents_) doc["agents"][std::to_string(id)] = list;
  doc["agentConfig"] = agentConfig_;
  doc["hostConfig"] = json::object();
  for (const auto& [id, cfg] : hostConfig_) doc["hostConfig"][std::to_string(id)] = cfg;
  doc["commands"] = commands_;
  // The document goes to a second file that then takes the real name, so a reader does not meet a
  // half-written state file. The inner block closes the stream, and so flushes it, before the
  // rename.
  std::string tmp = stateFile_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump(2) << "\n";
  }
  std::rename(tmp.c_str(), stateFile_.c_str());
}

// A host must satisfy each filter given; no filters match every host, and a key other than these
// three is ignored. The parent is compared as decimal text, so "1000" matches 1000 but "01000"
// does not. Results come in ID order, the order of the map.
std::vector<Host> State::FindHosts(const std::map<std::string, std::string>& filters) {
  std::lock_guard lock(mu_);
  std::vector<Host> out;
  for (const auto& [id, h] : hosts_) {
    bool match = true;
    for (const auto& [k, v] : filters) {
      if (k == "uuid" && h.UUID != v) match = false;
      if (k == "parent" && std::to_string(h.Parent) != v) match = false;
      if (k == "type" && h.Type != v) match = false;
    }
    if (match) out.push_back(h);
  }
  return out;
}

Host State::CreateHost(Host host, std::uint32_t now) {
  std::lock_guard lock(mu_);
  // An ID set by the caller is overwritten. The counter only grows and is saved with the hosts, so
  // with 1000 as the first ID, deleting that host still makes the next one 1001.
  host.ID = nextHostID_++;
  host.Created = host.Updated = now;
  hosts_[host.ID] = host;
  saveLocked();
  return host;
}

// The result tells only whether the host itself existed, not whether hosts under it were removed.
bool State::DeleteHost(std::uint64_t id) {
  std::lock_guard lock(mu_);
  bool found = hosts_.erase(id) > 0;
  // A deleted OS host takes its database hosts with it.
  for (auto it = hosts_.begin(); it != hosts_.end();) it = it->second.Parent == id ? hosts_.erase(it) : std::next(it);
  agents_.erase(id);
  saveLocked();
  return found;
}

// An empty property means "leave as it is", so a field cannot be cleared this way. Returns false
// for an unknown host.
bool State::ModifyHost(std::uint64_t id, const apiclient::HostProperties& props) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return false;
  if (!props.UUID.empty()) it->second.UUID = props.UUID;
  if (!props.Os.empty()) it->second.Os = props.Os;
  if (!props.Arch.empty()) it->second.Arch = props.Arch;
  saveLocked();
  return true;
}

std::optional<Host> State::GetHost(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

// Works on a copy: OsHost and CommandsPending are computed for each call and not stored. For a
// host 1001 whose parent is 1000, OsHost is 1000, while an agent with TargetHost 1001 counts the
// commands queued under "1001/" and its name.
std::vector<Agent> State::Agents(std::uint64_t host) {
  std::lock_guard lock(mu_);
  auto list = agents_[host];
  for (auto& a : list) {
    // The count check comes first because hosts_[host] would create an empty host for an unknown
    // ID.
    a.OsHost = hosts_.count(host) && hosts_[host].Parent ? hosts_[host].Parent : host;
    // Commands are queued for the host the agent works for.
    auto pending = commands_.find(key(a.TargetHost != 0 ? a.TargetHost : host, a.Agent));
    a.CommandsPending = pending == commands_.end() ? 0 : static_cast<std::int64_t>(pending->second.size());
  }
  return list;
}

void State::SetAgents(std::uint64_t host, std::vector<Agent> agents) {
  std::lock_guard lock(mu_);
  agents_[host] = std::move(agents);
  saveLocked();
}

void State::PutAgents(std::uint64_t host, const std::vector<Agent>& agents) {
  std::lock_guard lock(mu_);
  auto& list = agents_[host];
  for (const auto& a : agents) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Agent& x) { return x.Agent == a.Agent; });
    if (it == list.end()) list.push_back(a);
  }
  saveLocked();
}

std::int64_t State::Expires() {
  std::lock_guard lock(mu_);
  return expires_;
}

void State::SetExpires(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  expires_ = seconds;
  saveLocked();
}

apiclient::StringMap State::AgentConfig(std::uint64_t host, const std::string& agent) {
  std::lock_guard lock(mu_);
  return agentConfig_[key(host, agent)];
}

void State::SetAgentConfig(std::uint64_t host, const std::string& agent, apiclient::StringMap config) {
  std::lock_guard lock(mu_);
  agentConfig_[key(host, agent)] = std::move(config);
  saveLocked();
}

apiclient::StringMap State::HostConfig(std::uint64_t host) {
  std::lock_guard lock(mu_);
  return hostConfig_[host];
}

void State::SetHostConfig(std::uint64_t host, apiclient::StringMap config) {
  std::lock_guard lock(mu_);
  hostConfig_[host] = std::move(config);
  saveLocked();
}

// Gives the configuration last reported through Record, not the one set by SetAgentConfig.
// Elements without a value are left out.
apiclient::StringMap State::CurrentConfig(std::uint64_t host, const std::string& agent) {
  std::lock_guard lock(mu_);
  apiclient::StringMap out;
  for (const auto& [name, elem] : currentConfig_[key(host, agent)].Elems)
    if (elem.Value) out[name] = *elem.Value;
  return out;
}

// Reading does not empty the queue: a command stays listed, oldest first, until CompleteCommand
// removes it.
std::vector<apiclient::Command> State::Commands(std::uint64_t host, const std::string& agent) {
  std::lock_guard lock(mu_);
  return commands_[key(host, agent)];
}

apiclient::Command State::QueueCommand(std::uint64_t host, const std::string& agent, const std::string& line) {
  std::lock_guard lock(mu_);
  // One counter serves all hosts and agents, so a command ID is unique across queues.
  apiclient::Command c{nextCommandID_++, line, ""};
  commands_[key(host, agent)].push_back(c);
  saveLocked();
  return c;
}

// Removes by ID alone. A result for a command that is not queued removes nothing but is still
// recorded.
void State::CompleteCommand(std::uint64_t host, const std::string& agent, const apiclient::Command& command) {
  std::lock_guard lock(mu_);
  auto& queue = commands_[key(host, agent)];
  queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const auto& c) { return c.Id == command.Id; }),
              queue.end());
  received_.commandResults.push_back({{"host", host}, {"agent", agent}, {"command", command}});
  saveLocked();
}

// Hosts are matched by UUID. A known one keeps its ID and creation time while its other fields
// come from the request; a new one gets the next ID. Data and Results gain one element per entry,
// so the same index in both speaks of the same host. The whole request runs under one lock and is
// saved once.
apiclient::HostAgentsResponse State::Register(const apiclient::HostAgentsRequest& request, std::uint32_t now) {
  std::lock_guard lock(mu_);
  received_.registrations.push_back(request);
  apiclient::HostAgentsResponse response;
  response.Data.emplace();
  response.Results.emplace();
  for (const auto& entry : request.Data.value_or(std::vector<apiclient::HostAgents>{})) {
    Host host = entry.Host;
    auto existing =
        std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& h) { return h.second.UUID == host.UUID; });
    // Each host's result is 200, new or known: the program counts only that
    // as success.
    const int status = 200;
    if (existing == hosts_.end()) {
      host.ID = nextHostID_++;
      host.Created = now;
    } else {
      host.ID = existing->first;
      host.Created = existing->second.Created;
    }
    // A parent given on the request takes precedence over the one in the entry.
    if (request.Parent) host.Parent = request.Parent;
    host.Updated = now;
    hosts_[host.ID] = host;
    // Merges rather than replaces: an agent name already wanted keeps its stored entry, and only
    // new names are added. The response carries the full wanted list, including agents the client
    // did not send.
    auto& wanted = agents_[host.ID];
    for (auto agent : entry.Agents.value_or(std::vector<Agent>{})) {
      agent.TargetHost = host.ID;
      if (std::none_of(wanted.begin(), wanted.end(), [&](const Agent& a) { return a.Agent == agent.Agent; }))
        wanted.push_back(agent);
    }
    response.Data->push_back({host, wanted});
    response.Results->push_back({status, ""});
  }
  saveLocked();
  return response;
}

// A kind not named here is dropped without an error.
void State::Record(const std::string& kind, json entry) {
  std::lock_guard lock(mu_);
  if (kind == "checkin") received_.checkins.push_back(std::move(entry));
  else if (kind == "event") received_.events.push_back(std::move(entry));
  else if (kind == "log") received_.logs.push_back(std::move(entry));
  else if (kind == "profile") received_.profiles.push_back(std::move(entry));
  else if (kind == "config") {
    // These fields are read before the entry is moved away below. The newest report replaces the
    // one CurrentConfig reads, while configReports keeps them all.
    std::uint64_t host = entry["host"];
    std::string agent = entry["agent"];
    currentConfig_[key(host, agent)] = entry["config"].get<apiclient::ConfigData>();
    received_.configReports.push_back(std::move(entry));
  }
}

// Taken under one lock, so the parts belong to the same moment.
json State::Dump() {
  std::lock_guard lock(mu_);
  json doc;
  doc["hosts"] = json::array();
  for (const auto& [id, h] : hosts_) doc["hosts"].push_back(h);
  doc["agents"] = json::object();
  for (const auto& [id, list] : agents_) doc["agents"][std::to_string(id)] = list;
  doc["agentConfig"] = agentConfig_;
  doc["commands"] = commands_;
  doc["checkins"] = received_.checkins;
  doc["events"] = received_.events;
  doc["configReports"] = received_.configReports;
  doc["logs"] = received_.logs;
  doc["profiles"] = received_.profiles;
  doc["registrations"] = received_.registrations;
  doc["commandResults"] = received_.commandResults;
  return doc;
}

}  // namespace tq::devapi

/*
 * Writes the daemon's status as indented JSON and reads it back. The two functions share no table
 * of keys, so a key renamed or moved in one must be changed in the other. Reading is all or
 * nothing: a missing required key or a value of the wrong type yields a failure with a message,
 * not a partly filled status.
 */
#include "lib/status/status.h"

#include <nlohmann/json.hpp>

namespace tq::status {

using nlohmann::json;

std::string ToJSON(const Status& s) {
  // Started as an array so that an empty list is written as [] and not as null.
  json agents = json::array();
  for (const auto& a : s.agents) {
    agents.push_back({{"name", a.name},
                      {"host", a.host},
                      {"pid", a.pid},
                      {"version", a.version},
                      {"started", a.started},
                      {"restarts", a.restarts}});
  }
  json held = json::array();
  for (const auto& h : s.held) {
    held.push_back({{"program", h.program},
                    {"version", h.version},
                    {"sum", h.sum},
                    {"step", h.step},
                    {"reason", h.reason},
                    {"failures", h.failures},
                    {"until", h.until}});
  }
  // A list of key and value pairs becomes an object. The library sorts the keys, so the text
  // starts with "agents" whatever the order here.
  const json doc = {
      {"pid", s.pid},
      {"version", s.version},
      {"started", s.started},
      {"updated", s.updated},
      {"checkin", {{"last", s.lastCheckin}, {"ok", s.checkinOK}, {"error", s.checkinError}}},
      {"api", {{"reachable", s.apiReachable}}},
      {"agents", agents},
      {"discovery", {{"lastRound", s.lastDiscovery}, {"hostsFound", s.hostsFound}}},
      {"releases", {{"heldBack", held}, {"lastRollback", {{"at", s.lastRollback}, {"text", s.lastRollbackText}}}}}};
  return doc.dump(2) + "\n";
}

core::Result<Status> FromJSON(std::string_view text) {
  // With exceptions off, broken text comes back as a discarded value. Text such as [] parses but
  // is no object, so it is refused as well.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Fail("not a status file: not a JSON object");
  try {
    Status s;
    s.pid = doc.at("pid").get<int>();
    s.version = doc.at("version").get<std::string>();
    s.started = doc.at("started").get<std::int64_t>();
    s.updated = doc.at("updated").get<std::int64_t>();
    const json& checkin = doc.at("checkin");
    s.lastCheckin = checkin.at("last").get<std::int64_t>();
    s.checkinOK = checkin.at("ok").get<bool>();
    s.checkinError = checkin.at("error").get<std::string>();
    s.apiReachable = doc.at("api").at("reachable").get<bool>();
    for (const auto& a : doc.at("agents")) {
      // Filled by position: the values must follow the order of Agent's fields. Two of the same
      // type swapped, such as name and version, would still compile.
      s.agents.push_back({a.at("name").get<std::string>(), a.at("host").get<std::uint64_t>(), a.at("pid").get<int>(),
                          a.at("version").get<std::string>(), a.at("started").get<std::int64_t>(),
                          a.at("restarts").get<std::uint64_t>()});
    }
    s.lastDiscovery = doc.at("discovery").at("lastRound").get<std::int64_t>();
    s.hostsFound = doc.at("discovery").at("hostsFound").get<std::uint64_t>();
    // Only the section as a whole may be absent; once it is there, heldBack and lastRollback are
    // required.
    if (doc.contains("releases")) {
      const json& releases = doc.at("releases");
      for (const auto& h : releases.at("heldBack")) {
        s.held.push_back({h.at("program").get<std::string>(), h.at("version").get<std::string>(),
                          h.at("sum").get<std::string>(), h.at("step").get<std::string>(),
                          h.at("reason").get<std::string>(), h.at("failures").get<int>(),
                          h.at("until").get<std::int64_t>()});
      }
      s.lastRollback = releases.at("lastRollback").at("at").get<std::int64_t>();
      s.lastRollbackText = releases.at("lastRollback").at("text").get<std::string>();
    }
    return s;
  } catch (const json::exception& e) {
    return core::Fail(std::string("not a status file: ") + e.what());
  }
}

}  // namespace tq::status

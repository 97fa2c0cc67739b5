/*
 * Turns a Reading into the text tq-warden-status prints, and decides the health behind its exit
 * status. Table writes the summary lines, then the agents in aligned columns, and passes the
 * status file's texts through core::Printable on the way. JSON extends the status's own JSON with
 * the two verdicts. Time and liveness come from the Reading, not from the system, so equal
 * Readings give equal text.
 */
#include "tools/tq-warden-status/report.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/text.h"

namespace tq::wardenstatus {
namespace {

// Zero means it never happened. The age is cut down to whole units: 119 gives "119s ago", 120
// gives "2m ago", 7199 gives "119m ago" and 7200 gives "2h ago".
std::string when(std::int64_t t, std::int64_t now) {
  if (t == 0) return "never";
  const time_t seconds = static_cast<time_t>(t);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  const std::int64_t ago = now - t;
  // A time still to come, such as the end of a hold, is shown without an age.
  if (ago < 0) return text;
  if (ago < 120) return fmt::format("{} ({}s ago)", text, ago);
  if (ago < 7200) return fmt::format("{} ({}m ago)", text, ago / 60);
  return fmt::format("{} ({}h ago)", text, ago / 3600);
}

}  // namespace

bool Healthy(const Reading& r) { return r.running && r.status.checkinOK; }

std::string Table(const Reading& r) {
  const auto& s = r.status;
  // The file's texts come partly from the network (error texts, names):
  // nothing in them may act on the terminal.
  std::string out = fmt::format("tq-warden {}, pid {}: {}\n", core::Printable(s.version), s.pid,
                                r.running ? "running since " + when(s.started, r.now) : "NOT RUNNING");
  // Zero is tested first: before the first check-in a false checkinOK would otherwise read as a
  // failure.
  out += fmt::format("last check-in:  {}, {}\n", when(s.lastCheckin, r.now),
                     s.lastCheckin == 0 ? "none yet"
                     : s.checkinOK      ? "OK"
                                        : "FAILED: " + core::Printable(s.checkinError));
  out += fmt::format("API:            {}\n", s.lastCheckin == 0 ? "not asked yet"
                                             : s.apiReachable   ? "reachable"
                                                                : "NOT REACHABLE");
  out += fmt::format("discovery:      last round {}, {} host(s) found\n", when(s.lastDiscovery, r.now), s.hostsFound);
  for (const auto& h : s.held) {
    out += fmt::format("held back:      {} {} ({}) {} {}, after {} failure(s) at {}: {}\n", core::Printable(h.program),
                       core::Printable(h.version), core::Printable(h.sum.substr(0, 12)),
                       h.until > r.now ? "until" : "due again since", when(h.until, r.now), h.failures,
                       core::Printable(h.step), core::Printable(h.reason));
  }
  if (s.lastRollback != 0) {
    out += fmt::format("last roll-back: {}, {}\n", when(s.lastRollback, r.now), core::Printable(s.lastRollbackText));
  }
  if (s.agents.empty()) return out + "agents:         none\n";
  std::vector<std::vector<std::string>> rows{{"AGENT", "HOST", "PID", "VERSION", "STARTED", "RESTARTS"}};
  for (const auto& a : s.agents) {
    rows.push_back({core::Printable(a.name), std::to_string(a.host), std::to_string(a.pid),
                    a.version.empty() ? "-" : core::Printable(a.version), when(a.started, r.now),
                    std::to_string(a.restarts)});
  }
  // Sized by the header, so a row may not have more cells than it. Cells are measured after
  // Printable, which can lengthen a text.
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  out += "agents:\n";
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += "  " + row[i] + std::string(widths[i] - row[i].size(), ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string JSON(const Reading& r) {
  // Control characters need no Printable here, as dump writes those below 0x20 as JSON escapes.
  auto doc = nlohmann::json::parse(tq::status::ToJSON(r.status));
  doc["running"] = r.running;
  doc["healthy"] = Healthy(r);
  return doc.dump(2) + "\n";
}

}  // namespace tq::wardenstatus

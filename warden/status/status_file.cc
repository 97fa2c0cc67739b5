/*
 * Holds the daemon's latest state in one Status guarded by mu_; a report changes it under the lock
 * and has writeLocked serialise the whole of it again. The constructor reads the file already at
 * that path before its own first write replaces it, and keeps that file's agents in earlier_,
 * apart from the reported ones. AgentAdopted looks there for the same process, to recover its
 * start time and restart count. A failed write is logged and goes no further, and since the state
 * stays in memory the next successful write carries what was missed.
 */
#include "warden/status/status_file.h"

#include <fcntl.h>

#include <algorithm>

#include "lib/log/log.h"

namespace tq::warden::status {
namespace {

// Has no state, so the one instance can serve several components and threads at once.
class noStatus final : public Sink {
 public:
  void CheckedIn(bool, bool, const std::string&) override {}
  void AgentStarted(const std::string&, std::uint64_t, int, const std::string&, std::uint64_t) override {}
  void AgentAdopted(const std::string&, std::uint64_t, int, const std::string&) override {}
  void AgentVersion(const std::string&, std::uint64_t, const std::string&) override {}
  void AgentEnded(const std::string&, std::uint64_t) override {}
  void DiscoveryRound(std::uint64_t) override {}
  void ReleasesHeld(const std::vector<tq::status::Held>&) override {}
  void UpdateRolledBack(const std::string&) override {}
};

// The cast drops fractions of a second: 1'700'000'010.9 becomes 1'700'000'010.
std::int64_t unixSeconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Sink& NoStatus() {
  static noStatus none;
  return none;
}

// The file table is copied, but the clock is kept by reference and must outlive this object.
StatusFile::StatusFile(std::string pidDir, int pid, std::string version, const provider::file::Table& files,
                       core::Clock& clock)
    : path_(pidDir + "/" + std::string(tq::status::kFileName)), files_(files), clock_(clock) {
  std::lock_guard lock(mu_);
  // O_NOFOLLOW makes the open fail when the path is a symbolic link. That, like a file that does
  // not exist, only means that nothing is carried over.
  if (auto file = files_.Open(path_, O_RDONLY | O_NOFOLLOW, 0, 0)) {
    std::string text;
    char buf[8192];
    for (int i = 0; i < 256; ++i) {  // a status file is a few KiB; anything far larger is not one
      auto got = (*file)->Read(buf, sizeof buf);
      if (!got || *got == 0) break;
      text.append(buf, *got);
    }
    (void)(*file)->Close();
    // Only the agents and the last roll-back are taken over. The earlier agents are not listed
    // again until they are reported as started or adopted.
    if (auto earlier = tq::status::FromJSON(text)) {
      earlier_ = std::move(earlier->agents);
      // The last roll-back stays the last one told, whichever copy saw it.
      status_.lastRollback = earlier->lastRollback;
      status_.lastRollbackText = std::move(earlier->lastRollbackText);
    }
  }
  status_.pid = pid;
  status_.version = std::move(version);
  status_.started = unixSeconds(clock_.Now());
  writeLocked();
}

void StatusFile::CheckedIn(bool ok, bool reachable, const std::string& error) {
  std::lock_guard lock(mu_);
  // Set for a failed check-in too, so this is the time of the last report and checkinOK tells how
  // it went.
  status_.lastCheckin = unixSeconds(clock_.Now());
  status_.checkinOK = ok;
  status_.checkinError = error;
  status_.apiReachable = reachable;
  writeLocked();
}

// Finds the entry of this agent and host, or adds one. The caller holds mu_ and must finish with
// the reference before another entry is added or erased, since it points into the vector.
tq::status::Agent& StatusFile::agentLocked(const std::string& agent, std::uint64_t host) {
  auto& agents = status_.agents;
  auto it = std::find_if(agents.begin(), agents.end(),
                         [&](const tq::status::Agent& a) { return a.name == agent && a.host == host; });
  if (it != agents.end()) return *it;
  agents.push_back(tq::status::Agent{agent, host, 0, "", 0, 0});
  std::sort(agents.begin(), agents.end(), [](const tq::status::Agent& a, const tq::status::Agent& b) {
    return std::tie(a.name, a.host) < std::tie(b.name, b.host);
  });
  // The sort may have moved the new entry anywhere, so it is looked up again. It exists now, so
  // the recursion goes one level deep.
  return agentLocked(agent, host);
}

void StatusFile::AgentStarted(const std::string& agent, std::uint64_t host, int pid, const std::string& version,
                              std::uint64_t restarts) {
  std::lock_guard lock(mu_);
  auto& a = agentLocked(agent, host);
  a.pid = pid;
  a.version = version;
  a.started = unixSeconds(clock_.Now());
  a.restarts = restarts;
  writeLocked();
}

void StatusFile::AgentAdopted(const std::string& agent, std::uint64_t host, int pid, const std::string& version) {
  std::lock_guard lock(mu_);
  auto& a = agentLocked(agent, host);
  a.pid = pid;
  a.version = version;
  a.started = unixSeconds(clock_.Now());
  a.restarts = 0;
  auto earlier = std::find_if(earlier_.begin(), earlier_.end(), [&](const tq::status::Agent& e) {
    // Name and host alone are not enough: with another pid, the earlier start and restarts belong
    // to another process.
    return e.name == agent && e.host == host && e.pid == pid;
  });
  if (earlier != earlier_.end()) {
    a.started = earlier->started;
    a.restarts = earlier->restarts;
    if (a.version.empty()) a.version = earlier->version;
  }
  writeLocked();
}

void StatusFile::AgentVersion(const std::string& agent, std::uint64_t host, const std::string& version) {
  std::lock_guard lock(mu_);
  auto& agents = status_.agents;
  auto it = std::find_if(agents.begin(), agents.end(),
                         [&](const tq::status::Agent& a) { return a.name == agent && a.host == host; });
  // Does not go through agentLocked, which would add an entry for an agent that is not listed.
  if (it == agents.end() || it->version == version) return;
  it->version = version;
  writeLocked();
}

void StatusFile::AgentEnded(const std::string& agent, std::uint64_t host) {
  std::lock_guard lock(mu_);
  std::erase_if(status_.agents, [&](const tq::status::Agent& a) { return a.name == agent && a.host == host; });
  writeLocked();
}

void StatusFile::DiscoveryRound(std::uint64_t hostsFound) {
  std::lock_guard lock(mu_);
  status_.lastDiscovery = unixSeconds(clock_.Now());
  status_.hostsFound = hostsFound;
  writeLocked();
}

void StatusFile::ReleasesHeld(const std::vector<tq::status::Held>& held) {
  std::lock_guard lock(mu_);
  status_.held = held;
  writeLocked();
}

void StatusFile::UpdateRolledBack(const std::string& text) {
  std::lock_guard lock(mu_);
  status_.lastRollback = unixSeconds(clock_.Now());
  status_.lastRollbackText = text;
  writeLocked();
}

void StatusFile::writeLocked() {
  status_.updated = unixSeconds(clock_.Now());
  if (auto done = files_.Replace(path_, tq::status::ToJSON(status_), 0644); !done) {
    // Once per run of failures: the status is a convenience, the log is not
    // to fill with it.
    if (!failedBefore_) log::Warnf("unable to write status file {}: {}", path_, done.error().Message());
    failedBefore_ = true;
    return;
  }
  // Arms the warning again: two failures, a success and a failure give two warnings.
  failedBefore_ = false;
}

}  // namespace tq::warden::status

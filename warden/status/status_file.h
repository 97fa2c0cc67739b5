#pragma once
// What the daemon's components report for the local status (the check-in
// service, the instances, the discovery service), and the status file that
// keeps it beside the pid file for tq-warden-status. The file is replaced
// whole (written aside, then renamed) each time something changes, so a
// reader never sees half of it.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/status/status.h"
#include "warden/provider/file/file.h"

namespace tq::warden::status {

class Sink {
 public:
  virtual ~Sink() = default;
  // `reachable`: an answer came back from the API, whatever it said.
  virtual void CheckedIn(bool ok, bool reachable, const std::string& error) = 0;
  // A process of the agent started (or was adopted); `restarts` since the
  // instance last ran long enough to be counted healthy.
  virtual void AgentStarted(const std::string& agent, std::uint64_t host, int pid, const std::string& version,
                            std::uint64_t restarts) = 0;
  // A process of an earlier copy of the program, adopted: what that copy
  // last wrote of it (its start, restarts and, when `version` is still
  // unknown, its release) is kept when it names the same pid.
  virtual void AgentAdopted(const std::string& agent, std::uint64_t host, int pid, const std::string& version) = 0;
  // The release of a running agent became known (after an adoption).
  virtual void AgentVersion(const std::string& agent, std::uint64_t host, const std::string& version) = 0;
  virtual void AgentEnded(const std::string& agent, std::uint64_t host) = 0;
  virtual void DiscoveryRound(std::uint64_t hostsFound) = 0;
  // The releases held back now, after a change.
  virtual void ReleasesHeld(const std::vector<tq::status::Held>& held) = 0;
  // An update was rolled back or aborted: `text` says each program's
  // failed step and error.
  virtual void UpdateRolledBack(const std::string& text) = 0;
};

// A sink that keeps nothing, for components run without a status file.
Sink& NoStatus();

class StatusFile final : public Sink {
 public:
  // The file is <pidDir>/tq-warden.status; written first now. What an
  // earlier copy wrote there is read first, for the agents it adopts and
  // the last roll-back it told of.
  StatusFile(std::string pidDir, int pid, std::string version, const provider::file::Table& files, core::Clock& clock);

  void CheckedIn(bool ok, bool reachable, const std::string& error) override;
  void AgentStarted(const std::string& agent, std::uint64_t host, int pid, const std::string& version,
                    std::uint64_t restarts) override;
  void AgentAdopted(const std::string& agent, std::uint64_t host, int pid, const std::string& version) override;
  void AgentVersion(const std::string& agent, std::uint64_t host, const std::string& version) override;
  void AgentEnded(const std::string& agent, std::uint64_t host) override;
  void DiscoveryRound(std::uint64_t hostsFound) override;
  void ReleasesHeld(const std::vector<tq::status::Held>& held) override;
  void UpdateRolledBack(const std::string& text) override;

  // It stays when the program ends: the pid file, removed then, tells
  // whether the program runs.
  const std::string& Path() const { return path_; }

 private:
  void writeLocked();
  tq::status::Agent& agentLocked(const std::string& agent, std::uint64_t host);

  const std::string path_;
  const provider::file::Table files_;
  core::Clock& clock_;
  std::mutex mu_;
  tq::status::Status status_;
  std::vector<tq::status::Agent> earlier_;  // the earlier copy's agents
  bool failedBefore_ = false;
};

}  // namespace tq::warden::status

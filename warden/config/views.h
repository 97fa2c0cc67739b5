#pragma once
// The narrow views of the option set that components take: each lists what
// one component reads, with the same method names as AppOptions, which
// implements them all.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/time.h"
#include "lib/robust/robust.h"

namespace tq::warden::config {

// The check-in service.
class CheckinConfig {
 public:
  virtual ~CheckinConfig() = default;
  virtual std::string APIToken() const = 0;
  virtual std::string AppName() const = 0;
  virtual std::string BuildVersion() const = 0;
  virtual core::Duration CheckinInterval() const = 0;
  virtual const robust::RunOptions& RobustRunOpts() = 0;
  virtual std::string Version() const = 0;
};

// The discovery service.
class DiscoveryConfig {
 public:
  virtual ~DiscoveryConfig() = default;
  virtual core::Duration HostDiscoveryInterval() const = 0;
  virtual std::int64_t HostDiscoveryLimit() const = 0;
  virtual std::vector<std::string> IgnoreBindings() const = 0;
  virtual const robust::RunOptions& RobustRunOpts() = 0;
  virtual std::string Version() const = 0;
};

// An agent program: its download, verification and installation.
class ProgramConfig {
 public:
  virtual ~ProgramConfig() = default;
  virtual std::string AgentInstallDir() const = 0;
  virtual std::string CDNURI() const = 0;
  virtual std::string DownloadDir() const = 0;
  virtual bool NoUpgrades() const = 0;
};

// An instance: one agent process for one host.
class InstanceConfig {
 public:
  virtual ~InstanceConfig() = default;
  virtual std::string AppName() const = 0;
  virtual std::string ConfigFiles() const = 0;
  virtual std::string LockDir() const = 0;
  virtual std::uint64_t LockPollInterval() const = 0;  // milliseconds
  virtual std::string LogDir() const = 0;
};

// The supervisor; it hands the same view to its programs and instances.
class SupervisorConfig : public ProgramConfig, public InstanceConfig {
 public:
  virtual std::string AppName() const override = 0;
  virtual std::string BinSet() const = 0;
  // (normal interval, hold interval) for configuration polling.
  virtual std::pair<core::Duration, core::Duration> ConfigPollInterval() const = 0;
  virtual bool ForbidRestarts() const = 0;
  virtual bool HealthCheck() const = 0;
  virtual void SetConfigPollIntervalHold(core::Duration d) = 0;
  virtual std::string Version() const = 0;
};

// The restart handoff: how a copy of the program starts the next one.
class HandoffConfig {
 public:
  virtual ~HandoffConfig() = default;
  virtual bool Foreground() const = 0;
  virtual std::string LockDir() const = 0;
  // How long a new copy may take to report back.
  virtual core::Duration RestartWaitInterval() const = 0;
};

// The command service and its handlers.
class CommandConfig {
 public:
  virtual ~CommandConfig() = default;
  virtual std::string AppName() const = 0;
  virtual std::string LogDir() const = 0;
};

// The self-profiling service.
class ProfilingConfig {
 public:
  virtual ~ProfilingConfig() = default;
  virtual std::string AppName() const = 0;
};

}  // namespace tq::warden::config

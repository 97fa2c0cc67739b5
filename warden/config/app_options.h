#pragma once
// Read access to every option of the program. Components take the narrower
// views of views.h, which this implements.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/config/config.h"
#include "lib/core/time.h"
#include "lib/log/log.h"
#include "lib/robust/robust.h"
#include "warden/config/views.h"

namespace tq::warden::config {

class AppOptions : public CheckinConfig,
                   public DiscoveryConfig,
                   public SupervisorConfig,
                   public HandoffConfig,
                   public ProfilingConfig,
                   public CommandConfig {
 public:
  ~AppOptions() override = default;

  virtual std::string APIToken() const = 0;
  virtual std::string APIURI() const = 0;
  virtual std::string AgentInstallDir() const = 0;
  virtual bool AllKnownAgents() const = 0;
  virtual bool AllKnownDrivers() const = 0;
  virtual std::string AppName() const = 0;
  virtual std::string BinSet() const = 0;
  virtual std::string BuildVersion() const = 0;
  virtual std::string CDNURI() const = 0;
  virtual core::Duration CheckinInterval() const = 0;
  virtual std::string ConfigFiles() const = 0;
  // (normal interval, hold interval) for configuration polling.
  virtual std::pair<core::Duration, core::Duration> ConfigPollInterval() const = 0;
  virtual tq::config::CurrentOptions CurrentConfig() const = 0;
  virtual bool DiscoverContainers() const = 0;
  virtual std::string DownloadDir() const = 0;
  virtual void EnforceRegistrationHold() = 0;
  virtual bool FetchConfig() const = 0;
  virtual bool ForbidRestarts() const = 0;
  virtual bool Foreground() const = 0;
  virtual bool HealthCheck() const = 0;
  virtual bool HelpSecret() const = 0;
  virtual core::Duration HostDiscoveryInterval() const = 0;
  virtual std::int64_t HostDiscoveryLimit() const = 0;
  virtual std::string Hostname() const = 0;
  virtual std::vector<std::string> IgnoreBindings() const = 0;
  virtual std::int64_t InstallID() const = 0;
  virtual bool License() const = 0;
  virtual std::string LockDir() const = 0;
  virtual std::uint64_t LockPollInterval() const = 0;  // milliseconds
  virtual std::string LogDir() const = 0;
  virtual log::LogLevel LogLevel() const = 0;
  virtual std::int64_t LogMaxBackups() const = 0;
  virtual std::int64_t LogMaxSize() const = 0;  // megabytes
  virtual std::string LogType() const = 0;
  virtual core::Duration LookupRetryInterval() const = 0;
  virtual bool NoUpgrades() const = 0;
  virtual bool OverrideOsCerts() const = 0;
  virtual std::string PidDir() const = 0;
  virtual std::string ProcessHelper() const = 0;
  virtual std::string Profiling() const = 0;
  virtual std::string ProxyURI() const = 0;
  virtual core::Duration RegisterRetryInterval() const = 0;
  virtual core::Duration RestartWaitInterval() const = 0;
  // Made on the first call and kept: later option changes do not reach it.
  virtual const robust::RunOptions& RobustRunOpts() = 0;
  virtual double RobustnessRate() const = 0;
  virtual core::Duration RobustnessTimeout() const = 0;
  virtual std::string SecurityGatewayURI() const = 0;
  virtual bool SelfDelete() const = 0;
  virtual bool SelfTest() const = 0;
  virtual void SetConfigPollIntervalHold(core::Duration d) = 0;
  virtual void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) = 0;
  virtual bool Silent() const = 0;
  virtual bool SkipCerts() const = 0;
  virtual std::int64_t StartupNetworkRetries() const = 0;
  virtual core::Duration StartupNetworkRetryInterval() const = 0;
  virtual void Usage(bool showHidden) = 0;
  virtual std::vector<std::string> UseDrivers() const = 0;
  virtual std::string Version() const = 0;
};

}  // namespace tq::warden::config

/*
 * Joins the narrow option views into one interface, so that a single object can be handed to each
 * component as just the view it needs. Methods marked override come from at least one of those
 * views, and a change to their signature has to be made there too. The interface holds no values;
 * the few methods that are not const change or build state in the implementation.
 */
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

// A method that several views declare is overridden once here, so they all give the same answer.
class AppOptions : public CheckinConfig,
                   public DiscoveryConfig,
                   public SupervisorConfig,
                   public HandoffConfig,
                   public ProfilingConfig,
                   public CommandConfig {
 public:
  ~AppOptions() override = default;

  std::string APIToken() const override = 0;
  virtual std::string APIURI() const = 0;
  std::string AgentInstallDir() const override = 0;
  virtual bool AllKnownAgents() const = 0;
  virtual bool AllKnownDrivers() const = 0;
  std::string AppName() const override = 0;
  std::string BinSet() const override = 0;
  std::string BuildVersion() const override = 0;
  std::string CDNURI() const override = 0;
  core::Duration CheckinInterval() const override = 0;
  std::string ConfigFiles() const override = 0;
  // (normal interval, hold interval) for configuration polling.
  std::pair<core::Duration, core::Duration> ConfigPollInterval() const override = 0;
  virtual tq::config::CurrentOptions CurrentConfig() const = 0;
  virtual bool DiscoverContainers() const = 0;
  std::string DownloadDir() const override = 0;
  // Opens a limited time in which ConfigPollInterval reports the hold interval as its second
  // value; OptionSet uses 60 seconds.
  virtual void EnforceRegistrationHold() = 0;
  virtual bool FetchConfig() const = 0;
  bool ForbidRestarts() const override = 0;
  bool Foreground() const override = 0;
  bool HealthCheck() const override = 0;
  virtual bool HelpSecret() const = 0;
  core::Duration HostDiscoveryInterval() const override = 0;
  // A negative value turns the check off, so callers test the sign before comparing.
  std::int64_t HostDiscoveryLimit() const override = 0;
  virtual std::string Hostname() const = 0;
  std::vector<std::string> IgnoreBindings() const override = 0;
  virtual std::int64_t InstallID() const = 0;
  virtual bool License() const = 0;
  std::string LockDir() const override = 0;
  // A bare count, unlike the intervals of type core::Duration, so the caller has to convert it.
  std::uint64_t LockPollInterval() const override = 0;  // milliseconds
  std::string LogDir() const override = 0;
  virtual log::LogLevel LogLevel() const = 0;
  // Zero keeps every old log.
  virtual std::int64_t LogMaxBackups() const = 0;
  // Zero turns rotation off.
  virtual std::int64_t LogMaxSize() const = 0;  // megabytes
  virtual std::string LogType() const = 0;
  virtual core::Duration LookupRetryInterval() const = 0;
  bool NoUpgrades() const override = 0;
  virtual bool OverrideOsCerts() const = 0;
  virtual std::string PidDir() const = 0;
  virtual std::string ProcessHelper() const = 0;
  virtual std::string Profiling() const = 0;
  virtual std::string ProxyURI() const = 0;
  virtual core::Duration RegisterRetryInterval() const = 0;
  core::Duration RestartWaitInterval() const override = 0;
  // Made on the first call and kept: later option changes do not reach it.
  const robust::RunOptions& RobustRunOpts() override = 0;
  virtual double RobustnessRate() const = 0;
  virtual core::Duration RobustnessTimeout() const = 0;
  virtual std::string SecurityGatewayURI() const = 0;
  virtual bool SelfDelete() const = 0;
  virtual bool SelfTest() const = 0;
  // A positive duration takes precedence over the registration hold for as long as it is set; zero
  // or less withdraws it.
  void SetConfigPollIntervalHold(core::Duration d) override = 0;
  virtual void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) = 0;
  virtual bool Silent() const = 0;
  virtual bool SkipCerts() const = 0;
  virtual std::int64_t StartupNetworkRetries() const = 0;
  virtual core::Duration StartupNetworkRetryInterval() const = 0;
  virtual void Usage(bool showHidden) = 0;
  // An empty list means the default drivers, not none.
  virtual std::vector<std::string> UseDrivers() const = 0;
  std::string Version() const override = 0;
};

}  // namespace tq::warden::config

#pragma once
// The program's option set: every option with its name, type, default, usage
// text and marks, registered with the layered registry and parsed once.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/config/config.h"
#include "lib/core/clock.h"
#include "warden/config/app_options.h"

namespace tq::warden::config {

inline constexpr const char* kProgramName = "tq-warden";
inline constexpr const char* kDefaultConfigFiles = "/etc/quillfern/tq-warden.conf,/etc/quillfern/global.conf";
// The file of the defaults shared with the agents.
inline constexpr const char* kSharedConfigFile = "/etc/quillfern/global.conf";
// Between the detaching copies: the options moved from the command line into
// the environment (the token, the proxy URI), still reported as given on the
// command line.
inline constexpr const char* kCarriedArgsVar = "__TQ_CMDLINE_OPTIONS";
inline constexpr const char* kDefaultAPIURI = "https://api.quillfern.com/api";
inline constexpr const char* kDefaultCDNURI = "https://cdn.quillfern.com/";

// Lets the discovery driver registry add its use-drv- and drv- options after
// the program's own.
using AddConfig = std::function<void(tq::config::Config&)>;

class OptionSet;

// Builds the option set with its defaults and registers every option, without
// parsing: the state code sees before the command line is read.
std::unique_ptr<OptionSet> NewOptionSet(tq::config::Io io, core::Clock& clock, const AddConfig& addDrivers = {});

// Builds, registers and parses. Parse errors come back unchanged; --version,
// --help and friends end the process through the Io's Exit.
core::Result<std::unique_ptr<OptionSet>> Options(tq::config::Io io, core::Clock& clock,
                                                 const AddConfig& addDrivers = {});

class OptionSet final : public AppOptions {
 public:
  OptionSet(tq::config::Io io, core::Clock& clock);

  // Makes the directory options (and the process helper's path) absolute,
  // against the directory the program was started in: a daemon works in
  // "/", and a relative directory would otherwise name two places, one
  // before and one after it detaches.
  void ResolvePaths();

  tq::config::Config& Registry() { return config_; }

  std::string APIToken() const override { return apiToken_; }
  std::string APIURI() const override { return apiURI_; }
  std::string AgentInstallDir() const override { return agentInstallDir_; }
  bool AllKnownAgents() const override { return allKnownAgents_; }
  bool AllKnownDrivers() const override { return allKnownDrivers_; }
  std::string AppName() const override { return config_.Name; }
  std::string BinSet() const override { return binSet_; }
  std::string BuildVersion() const override { return config_.BuildVersion; }
  std::string CDNURI() const override { return cdnURI_; }
  core::Duration CheckinInterval() const override { return checkinInterval_; }
  std::string ConfigFiles() const override { return config_.ConfigFile; }
  std::pair<core::Duration, core::Duration> ConfigPollInterval() const override;
  tq::config::CurrentOptions CurrentConfig() const override { return config_.CurrentConfig(); }
  bool DiscoverContainers() const override { return discoverContainers_; }
  std::string DownloadDir() const override { return downloadDir_; }
  void EnforceRegistrationHold() override;
  bool FetchConfig() const override { return fetchConfig_; }
  bool ForbidRestarts() const override { return forbidRestarts_; }
  bool Foreground() const override { return foreground_; }
  bool HealthCheck() const override { return healthCheck_; }
  bool HelpSecret() const override { return helpSecret_; }
  core::Duration HostDiscoveryInterval() const override { return hostDiscoveryInterval_; }
  std::int64_t HostDiscoveryLimit() const override { return hostDiscoveryLimit_; }
  std::string Hostname() const override { return hostname_; }
  std::vector<std::string> IgnoreBindings() const override { return ignoreBindings_.Values(); }
  std::int64_t InstallID() const override { return installID_; }
  bool License() const override { return license_; }
  std::string LockDir() const override { return lockDir_; }
  std::uint64_t LockPollInterval() const override { return lockPollInterval_; }
  std::string LogDir() const override { return logDir_; }
  log::LogLevel LogLevel() const override { return static_cast<log::LogLevel>(logLevel_); }
  std::int64_t LogMaxBackups() const override { return logMaxBackups_; }
  std::int64_t LogMaxSize() const override { return logMaxSize_; }
  std::string LogType() const override { return logType_; }
  core::Duration LookupRetryInterval() const override { return lookupRetryInterval_; }
  bool NoUpgrades() const override { return noUpgrades_; }
  bool OverrideOsCerts() const override { return overrideOsCerts_; }
  std::string PidDir() const override { return pidDir_; }
  std::string ProcessHelper() const override { return processHelper_; }
  std::string Profiling() const override { return profiling_; }
  std::string ProxyURI() const override { return proxyURI_; }
  core::Duration RegisterRetryInterval() const override { return registerRetryInterval_; }
  core::Duration RestartWaitInterval() const override { return restartWaitInterval_; }
  const robust::RunOptions& RobustRunOpts() override;
  double RobustnessRate() const override { return robustRate_; }
  core::Duration RobustnessTimeout() const override { return robustTimeout_; }
  std::string SecurityGatewayURI() const override { return securityGateway_; }
  bool SelfDelete() const override { return selfDelete_; }
  bool SelfTest() const override { return selfTest_; }
  void SetConfigPollIntervalHold(core::Duration d) override;
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) override {
    config_.SetMultipleWithSource(source, values);
  }
  bool Silent() const override { return silent_; }
  bool SkipCerts() const override { return skipCerts_; }
  std::int64_t StartupNetworkRetries() const override { return startupNetworkRetries_; }
  core::Duration StartupNetworkRetryInterval() const override { return startupNetworkRetryInterval_; }
  void Usage(bool showHidden) override { config_.Usage(showHidden); }
  std::vector<std::string> UseDrivers() const override { return useDrivers_.Values(); }
  std::string Version() const override { return config_.Version; }

 private:
  friend std::unique_ptr<OptionSet> NewOptionSet(tq::config::Io, core::Clock&, const AddConfig&);
  void registerOptions();

  tq::config::Config config_;
  core::Clock& clock_;
  // Written by the supervisor and host registration while the poller reads.
  std::atomic<core::Duration::rep> configPollIntervalHoldDyn_{0};
  std::atomic<core::Duration::rep> registrationHoldEnding_{0};  // nanoseconds since the epoch
  std::once_flag robustOnce_;
  robust::RunOptions robustRunOpts_;

  std::string agentInstallDir_ = "/usr/local/bin/";
  bool allKnownAgents_ = false;
  bool allKnownDrivers_ = false;
  std::string apiToken_;
  std::string apiURI_ = kDefaultAPIURI;
  std::string binSet_;
  std::string cdnURI_ = kDefaultCDNURI;
  core::Duration checkinInterval_ = std::chrono::minutes(1);
  core::Duration configPollInterval_ = std::chrono::seconds(15);
  core::Duration configPollIntervalHold_ = std::chrono::seconds(5);
  bool discoverContainers_ = true;
  std::string downloadDir_ = "/tmp/quillfern/download";
  bool fetchConfig_ = true;
  bool forbidRestarts_ = false;
  bool foreground_ = false;
  bool healthCheck_ = true;
  bool helpSecret_ = false;
  core::Duration hostDiscoveryInterval_ = std::chrono::minutes(10);
  std::int64_t hostDiscoveryLimit_ = -1;
  std::string hostname_;
  tq::config::StringSlice ignoreBindings_;
  std::int64_t installID_ = 0;
  bool license_ = false;
  std::string lockDir_ = "/var/lock/quillfern";
  std::uint64_t lockPollInterval_ = 1000;
  std::string logDir_ = "/var/log/quillfern";
  std::int64_t logLevel_ = 4;
  std::int64_t logMaxBackups_ = 5;
  std::int64_t logMaxSize_ = 50;
  std::string logType_ = "file";
  core::Duration lookupRetryInterval_ = std::chrono::seconds(10);
  // Accepted and shown for older configurations; nothing reads them.
  std::int64_t maxRssAggregator_ = 0, maxRssMysqlMetrics_ = 0, maxRssMysqlQuery_ = 0, maxRssOsMetrics_ = 0,
               maxRssWarden_ = 0;
  bool noUpgrades_ = false;
  bool overrideOsCerts_ = false;
  std::string pidDir_ = "/var/run";
  std::string processHelper_;
  std::string profiling_;
  std::string proxyURI_;
  core::Duration registerRetryInterval_ = std::chrono::minutes(1);
  core::Duration restartWaitInterval_ = std::chrono::seconds(15);
  double robustRate_ = 1;
  core::Duration robustTimeout_ = std::chrono::seconds(5);
  std::string securityGateway_;
  bool selfDelete_ = false;
  bool selfTest_ = false;
  bool silent_ = false;
  bool skipCerts_ = false;
  std::int64_t startupNetworkRetries_ = 0;
  core::Duration startupNetworkRetryInterval_ = core::Duration::zero();
  tq::config::StringSlice useDrivers_;
};

}  // namespace tq::warden::config

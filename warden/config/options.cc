/*
 * Binds each command-line and configuration option to a member variable and answers the questions
 * that need more than a stored value. Options runs the whole start: it builds the set, registers
 * the program's own options and then those of the drivers, parses, and last makes relative paths
 * absolute. That order matters, since parsing must know every name and path resolution must see
 * the final values. Afterwards the polling interval can still change at run time, through two
 * atomics that are compared with the clock.
 */
#include "warden/config/options.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "generated/build_info.h"
#include "lib/core/text.h"

namespace tq::warden::config {

using tq::config::Bind;
using tq::config::Option;

namespace {

// Bounds both the search by name and the table in the usage text. Both walk from 0 to this number,
// so levels must be numbered without gaps and a new highest level has to be entered here.
constexpr int kHighestLevel = static_cast<int>(log::LogLevel::Source);

// Log levels by number, as always, or by name in any case: "6", "DEBUG",
// "debug".
struct logLevelKind {
  using Value = std::int64_t;
  static constexpr bool kIsBool = false;
  // A number is tried first and taken as it is. Otherwise both sides are lowered and compared
  // level by level: "Fatal" becomes "fatal", matches at 1 and yields 1. Text that is neither a
  // number nor a level name gives ErrParse.
  static core::Result<std::int64_t> Parse(std::string_view text) {
    if (auto number = core::ParseInt(text, 64)) return *number;
    const std::string wanted = core::AsciiLower(text);
    for (int level = 0; level <= kHighestLevel; ++level) {
      if (wanted == core::AsciiLower(log::String(static_cast<log::LogLevel>(level)))) return level;
    }
    return core::Fail(core::ErrParse);
  }
  // Writes the number even when a name was given: "fatal" comes back as "1", which Parse reads to
  // the same level.
  static std::string Format(std::int64_t level) { return std::to_string(level); }
};

// "0 DISABLED, 1 FATAL, ... 7 SOURCE": the numbers are written nowhere else.
std::string levelTable() {
  std::vector<std::string> entries;
  for (int level = 0; level <= kHighestLevel; ++level)
    entries.push_back(fmt::format("{} {}", level, log::String(static_cast<log::LogLevel>(level))));
  return core::Join(entries, ", ");
}

}  // namespace

// Sets only what describes the program to the registry. A set has no options until NewOptionSet
// calls registerOptions, so constructing one directly is not enough to parse anything.
OptionSet::OptionSet(tq::config::Io io, core::Clock& clock) : config_(std::move(io)), clock_(clock) {
  config_.Name = kProgramName;
  config_.Version = build::kVersion;
  config_.BuildVersion = build::kBuildVersion;
  config_.Synopsis =
      "the Quillfern supervisor: it registers this machine with the Quillfern service, keeps the monitoring "
      "agents running and up to date, and discovers the database servers they monitor";
  config_.EnvPrefix = "TQ";
  config_.CarriedArgsVar = kCarriedArgsVar;
  // The agents read it too: keys of theirs are not typos of ours.
  config_.SharedConfigFiles = {kSharedConfigFile};
  config_.ConfigFile = kDefaultConfigFiles;
}

// Init runs after the constructor has filled in names and prefix, and before the first option is
// added. Meant to run once for each set, from NewOptionSet.
void OptionSet::registerOptions() {
  config_.Init();
  auto visible = [](auto& var, const char* usage) { return Option{usage, Bind(var), false, false}; };
  auto hidden = [](auto& var, const char* usage) { return Option{usage, Bind(var), true, false}; };
  // Intervals that must be positive and values where only zero has a
  // meaning of its own.
  using tq::config::Bound;
  // With kPositive zero is refused, with kNonNegative it is let through: checkin-interval must be
  // above 0, while log-max-size accepts 0, which disables rotation, but not -1. Visibility is a
  // parameter because bounded options occur in both kinds.
  auto bounded = [](auto& var, Bound bound, bool isHidden, const char* usage) {
    return Option{usage, tq::config::BindBounded(var, bound), isHidden, false};
  };
  constexpr bool kHidden = true, kVisible = false;
  // Each row ties a name to the member that receives its value. Two rows build their Option by
  // hand: api-token, the only one with the last flag set, and log-level, which needs logLevelKind
  // to accept names. host-discovery-limit is left unbounded because a negative value has a meaning
  // there. The max-rss rows are described as ignored, but removing them would make names unknown
  // that existing configurations may use.
  config_.AddMultiple({
      {"agent-install-dir", visible(agentInstallDir_, "Directory where agent binaries will be installed")},
      {"all-known-agents", hidden(allKnownAgents_, "Show all known agents (includes hidden drivers)")},
      {"all-known-drivers", hidden(allKnownDrivers_, "Show all known drivers (includes hidden drivers)")},
      {"api-token", Option{"The token to use for API communications", Bind(apiToken_), false, true}},
      {"api-uri", visible(apiURI_, "The URI of the Quillfern API")},
      {"bin-set", hidden(binSet_, "Ask the API for a specific set of binaries (e.g. static)")},
      {"cdn-uri", visible(cdnURI_, "The download URI for Quillfern agents")},
      {"checkin-interval",
       bounded(checkinInterval_, Bound::kPositive, kHidden, "Interval between successive checkins")},
      {"config-poll-interval",
       bounded(configPollInterval_, Bound::kPositive, kHidden, "Interval between successive polls for configuration")},
      {"config-poll-interval-hold",
       bounded(configPollIntervalHold_, Bound::kPositive, kHidden,
               "Interval between successive polls for configuration on OS host registration")},
      {"discover-containers", hidden(discoverContainers_, "Whether discovery will support containers (e.g. Docker)")},
      {"download-dir", visible(downloadDir_, "Directory where files will be downloaded")},
      {"fetch-config", hidden(fetchConfig_, "Fetch configuration from the API")},
      {"forbid-restarts", hidden(forbidRestarts_, "Whether to skip supervisor restarts (including up/downgrades)")},
      {"foreground", visible(foreground_, "Don't daemonize")},
      {"health-check", hidden(healthCheck_, "Run a health check before changing the process image")},
      {"help-secret", hidden(helpSecret_, "Print all configuration options")},
      {"host-discovery-interval", bounded(hostDiscoveryInterval_, Bound::kNonNegative, kHidden,
                                          "Interval between successive host discovery attempts")},
      {"host-discovery-limit",
       visible(hostDiscoveryLimit_, "Max number of hosts to register (negative disables the check)")},
      {"hostname", hidden(hostname_, "Force the hostname to this value, if non-empty")},
      {"ignore-bindings",
       visible(ignoreBindings_, "Comma-separated list of bindings that will be ignored by the discovery process")},
      {"install-id", hidden(installID_, "Force the installation ID to this value, if non-empty")},
      {"license", hidden(license_, "Print the usage terms of this program")},
      {"lock-dir", visible(lockDir_, "Directory where lock files will be located")},
      {"lock-poll-interval", bounded(lockPollInterval_, Bound::kPositive, kHidden,
                                     "Milliseconds between polls for file change while locking")},
      {"log-dir", visible(logDir_, "Directory where this program will write its log (for --log-type=file)")},
      {"log-level",
       Option{fmt::format("Logging level ({}, {}, ... {}), by number or name: {}", log::LogLevel::Disabled,
                          log::LogLevel::Fatal, log::LogLevel::Debug, levelTable()),
              std::make_shared<tq::config::BoundValue<std::int64_t, logLevelKind>>(&logLevel_), false, false}},
      {"log-max-backups", visible(logMaxBackups_, "Max. number of logs to keep (0=infinite)")},
      {"log-max-size",
       bounded(logMaxSize_, Bound::kNonNegative, kVisible, "Max. size (in MB) for the log; zero to disable rotation")},
      {"log-type", visible(logType_, "Output type for logging (file|syslog|stderr)")},
      {"lookup-retry-interval",
       bounded(lookupRetryInterval_, Bound::kPositive, kVisible, "Interval between os host lookup retries")},
      {"max-rss-aggregator", hidden(maxRssAggregator_, "Max. resident memory usage for tq-aggregator in MB (ignored)")},
      {"max-rss-mysql-metrics",
       hidden(maxRssMysqlMetrics_, "Max. resident memory usage for tq-mysql-metrics in MB (ignored)")},
      {"max-rss-mysql-query",
       hidden(maxRssMysqlQuery_, "Max. resident memory usage for tq-mysql-query in MB (ignored)")},
      {"max-rss-os-metrics", hidden(maxRssOsMetrics_, "Max. resident memory usage for tq-os-metrics in MB (ignored)")},
      {"max-rss-warden", hidden(maxRssWarden_, "Max. resident memory usage for tq-warden in MB (ignored)")},
      {"no-upgrades", hidden(noUpgrades_, "Don't upgrade agents, even if version mismatch")},
      {"override-os-certs",
       hidden(overrideOsCerts_, "Use embedded CA certificates instead of the ones supplied by the OS")},
      {"pid-dir", visible(pidDir_, "Directory where the pid file will be located")},
      {"process-helper",
       hidden(processHelper_, "Fully qualified filename of the process helper binary for unprivileged operation")},
      {"profiling", hidden(profiling_, "pprof profiling: <type>/<interval>, e.g. cpu/30s")},
      {"proxy-uri", visible(proxyURI_, "The URI for a http, https or socks5 proxy")},
      {"register-retry-interval",
       bounded(registerRetryInterval_, Bound::kPositive, kVisible, "Interval between host registration retries")},
      {"restart-wait-interval",
       bounded(restartWaitInterval_, Bound::kPositive, kHidden, "Time to wait for a spawned supervisor to show up")},
      {"robust-rate", hidden(robustRate_, "Maximum permitted panics per second")},
      {"robust-timeout", hidden(robustTimeout_, "Maximum permitted time for exceeding --robust-rate")},
      {"security-gateway", hidden(securityGateway_, "The URI of a Security Gateway. Used during install's self-test")},
      {"self-delete",
       hidden(selfDelete_, "Immediately delete this OS Host and related DB hosts. Used during the uninstall process")},
      {"self-test", hidden(selfTest_, "Quietly exits with exitcode 0 if self-tests pass")},
      {"silent", visible(silent_, "Silence startup messages to standard error")},
      {"skip-certs",
       hidden(skipCerts_,
              "Make TLS accept any certificate presented by the server and any host name in that certificate")},
      {"startup-network-retries", hidden(startupNetworkRetries_, "Maximum number of startup network retries")},
      {"startup-network-retry-interval",
       bounded(startupNetworkRetryInterval_, Bound::kNonNegative, kHidden, "Interval between startup network retries")},
      {"use-drivers", visible(useDrivers_,
                              "Comma-separated list of discovery drivers, all others will be disabled (overrides "
                              "use-drv-XXX). Empty list = defaults")},
  });
}

// The set lives on the heap and must stay at its address, because the options write through
// pointers to its members; moving the unique_ptr does not move the set. Drivers add their options
// last, and a null addDrivers is allowed. Nothing is parsed yet: a caller that uses this instead
// of Options has to call Parse and ResolvePaths itself.
std::unique_ptr<OptionSet> NewOptionSet(tq::config::Io io, core::Clock& clock, const AddConfig& addDrivers) {
  auto set = std::make_unique<OptionSet>(std::move(io), clock);
  set->registerOptions();
  if (addDrivers) addDrivers(set->config_);
  return set;
}

core::Result<std::unique_ptr<OptionSet>> Options(tq::config::Io io, core::Clock& clock, const AddConfig& addDrivers) {
  auto set = NewOptionSet(std::move(io), clock, addDrivers);
  // On a parse error the half-filled set is destroyed and the caller receives only the error.
  if (auto st = set->Registry().Parse(); !st) return core::Fail(st.error());
  // Has to follow Parse, which may store relative paths; run earlier, it would resolve only the
  // defaults.
  set->ResolvePaths();
  return set;
}

// Works on the text of the paths alone: they need not exist and symbolic links are not followed.
// With start directory "/opt/tq", "../run" becomes "/opt/run" and "bin/" becomes "/opt/tq/bin/".
// Absolute results are skipped by a second call.
void OptionSet::ResolvePaths() {
  // Without a function to ask for the start directory, relative paths stay relative.
  const auto& startDir = config_.io().StartDir;
  if (!startDir) return;
  std::string base;
  // A new option that holds a path must be added to this list to be resolved.
  for (std::string* path : {&agentInstallDir_, &downloadDir_, &lockDir_, &logDir_, &pidDir_, &processHelper_}) {
    // An empty path means the option is not set; joined with the base it would turn into the start
    // directory itself.
    if (path->empty() || path->front() == '/') continue;
    // Asked for only when the first relative path turns up, then reused for the others.
    if (base.empty()) base = startDir();
    // Noted now, because the next statement overwrites the path.
    const bool dir = path->back() == '/';
    *path = (std::filesystem::path(base) / *path).lexically_normal().string();
    // "bin/" stays a directory name: the install directory is joined as text.
    if (dir && path->back() != '/') *path += '/';
  }
}

// The first value is the normal interval in every case; the second is chosen in order of
// precedence. Take a normal interval of 60 s and a hold interval of 5 s. A dynamic hold of 30 s
// gives (60, 30) whatever the clock says. Without one, the result is (60, 5) during the
// registration hold and (60, 60) once it is over.
std::pair<core::Duration, core::Duration> OptionSet::ConfigPollInterval() const {
  core::Duration normal = configPollInterval_;
  // The atomics hold bare tick counts, so they must be turned back into the same duration type
  // that SetConfigPollIntervalHold took the count from.
  core::Duration dynamic(configPollIntervalHoldDyn_.load());
  if (dynamic > core::Duration::zero()) return {normal, dynamic};
  auto holdEnds = core::TimePoint(core::Duration(registrationHoldEnding_.load()));
  // The end is exclusive: at exactly holdEnds the normal interval applies again.
  if (clock_.Now() < holdEnds) return {normal, configPollIntervalHold_};
  return {normal, normal};
}

const robust::RunOptions& OptionSet::RobustRunOpts() {
  // Threads that arrive during the first call wait for it to finish, and the result is not written
  // again here, so the returned reference can be read without a lock. Rate and timeout are copied
  // at that moment, so the first call belongs after parsing.
  std::call_once(robustOnce_, [this] {
    robustRunOpts_ = robust::RunOptions{};
    robustRunOpts_.RateLimit = robustRate_;
    robustRunOpts_.Timeout = robustTimeout_;
    robustRunOpts_.PrintStack = true;
  });
  return robustRunOpts_;
}

// Takes effect at the next ConfigPollInterval. Zero or a negative duration ends the override and
// lets the registration hold decide again.
void OptionSet::SetConfigPollIntervalHold(core::Duration d) { configPollIntervalHoldDyn_ = d.count(); }

void OptionSet::EnforceRegistrationHold() {
  // Stores an end time, not a length, so a repeated call restarts the minute instead of adding to
  // it: calls at second 0 and second 50 end the hold at second 110.
  registrationHoldEnding_ = (clock_.Now() + std::chrono::seconds(60)).time_since_epoch().count();
}

}  // namespace tq::warden::config

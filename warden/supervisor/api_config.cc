/*
 * Goes once through the records of an answer and builds an APIConfig from them. LoadAgentList
 * sends the supervisor's record to loader::Super and the running, known agents to
 * loader::Instance, and both fill loader::out. A failure in Super ends the load at once; a failure
 * in Instance marks the result partial and the loop goes on. Whether a partial result is usable is
 * decided after the loop, so the order of the records does not matter for it. The LastSeenWatch
 * belongs to the caller and carries the last LastSeen from one answer to the next.
 */
#include "warden/supervisor/api_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/core/error.h"
#include "lib/log/log.h"
#include "warden/supervisor/version.h"

namespace tq::warden::supervisor {

// Gives at most one warning per call. A reverted value is not stored, so the mark never falls:
// after 1000, a 900 warns, and a 950 after it warns as well.
void LastSeenWatch::Check(const apiclient::Agent& r, core::Ts now) {
  const core::Ts seen = r.LastSeen;
  // Zero: the service has not seen this machine's metrics yet. Nothing is
  // late then, and the comparisons would report decades of delay.
  if (seen == 0) return;
  // The first value seen is compared with itself, so it cannot count as reverted.
  if (lastLastSeen_ == 0) lastLastSeen_ = seen;
  if (seen < lastLastSeen_) {
    log::Warnf("LastSeen reverted to {} and LastLastSeen={} Now={} Active={} LastSuccessTs={} LastErrorTs={}", seen,
               lastLastSeen_, now, r.Active, r.LastSuccessTs, r.LastErrorTs);
    return;
  }
  // Unsigned 32-bit seconds throughout, as the service counts them.
  if (static_cast<core::Ts>(now + 600) < seen) {
    // More than 600 seconds ahead: with Now=1000, a LastSeen of 1600 passes and 1601 warns, with
    // 601 / 60 = 10 min.
    log::Warnf(
        "Clock may be off: LastSeen={} > Now={} ({} min) Active={} LastLastSeen={} LastSuccessTs={} LastErrorTs={}",
        seen, now, static_cast<core::Ts>(seen - now) / 60, r.Active, lastLastSeen_, r.LastSuccessTs, r.LastErrorTs);
  } else if (static_cast<core::Ts>(seen + 600) < now) {
    const core::Ts minutes = static_cast<core::Ts>(now - seen) / 60;
    // Unchanged since the last answer means no newer metrics were seen in between. If it moved and
    // is still old, metrics do arrive, hence the other wording.
    if (seen == lastLastSeen_) {
      log::Warnf(
          "Metrics ingest looks delayed: LastSeen=LastLastSeen={} < Now={} ({} min) Active={} LastSuccessTs={} "
          "LastErrorTs={}",
          seen, now, minutes, r.Active, r.LastSuccessTs, r.LastErrorTs);
    } else {
      log::Warnf(
          "Clock off, metrics ingest delayed or just recovered from network outage: LastSeen={} < Now={} ({} "
          "min) Active={} LastLastSeen={} LastSuccessTs={} LastErrorTs={}",
          seen, now, minutes, r.Active, lastLastSeen_, r.LastSuccessTs, r.LastErrorTs);
    }
  }
  lastLastSeen_ = seen;
}

namespace {

// Serves one answer. It keeps references to the application name and the watch, so both must
// outlive it.
class loader {
 public:
  loader(std::uint64_t hostID, const std::string& appName, LastSeenWatch& lastSeen, core::Ts now)
      : hostID_(hostID), appName_(appName), lastSeen_(lastSeen), now_(now) {}

  // Stores nothing until every check has passed. A second supervisor record is an error even if it
  // equals the first.
  core::Status Super(const apiclient::Agent& r) {
    if (out.config.super) return core::Fail(fmt::format("more than one {} in config", r.Agent));
    if (r.ChecksumSha256.empty()) {
      return core::Fail(fmt::format("empty checksumSha256 for {} {} in config", r.Agent, r.Version));
    }
    auto v = version::New(r.Version);
    if (!v) return core::Fail(fmt::format("error for {} {} in config: {}", r.Agent, r.Version, v.error().Message()));
    if (r.CDNPath.empty()) return core::Fail(fmt::format("empty server path for {} in config", r.Agent));
    out.config.super = ReleaseSpec{r.ChecksumSha256, *v, r.CDNPath};
    out.restartSuper = r.NeedsRestart;
    out.commandSuper = r.CommandsPending > 0;
    out.runningSuper = r.Running;
    // Comes last, so that a rejected record does not move the watch.
    lastSeen_.Check(r, now_);
    return core::Ok();
  }

  // Instances of one agent for several hosts share one entry in programs. The first accepted
  // record sets the release and later ones must agree: if host 7 brings sum "aa" and host 8 "bb",
  // host 8 is rejected and host 7 stays.
  core::Status Instance(const apiclient::Agent& r) {
    const InstanceID key{r.Agent, r.TargetHost};
    if (out.config.instances.count(key) > 0) {
      return core::Fail(fmt::format("more than one {}({}) in config", r.Agent, r.TargetHost));
    }
    auto v = version::New(r.Version);
    if (!v) return core::Fail(fmt::format("error for {} in config: {}", r.Agent, v.error().Message()));
    // No test for empty fields is needed here: the stored checksum and path are not empty, so an
    // empty one fails as a conflict.
    if (auto known = out.config.programs.find(r.Agent); known != out.config.programs.end()) {
      const ReleaseSpec& earlier = known->second;
      if (earlier.sum != r.ChecksumSha256) {
        return core::Fail(
            fmt::format("checksum conflict for {} in config ({} vs {})", r.Agent, earlier.sum, r.ChecksumSha256));
      }
      if (earlier.version != *v) return core::Fail(fmt::format("version conflict for {} in config", r.Agent));
      if (earlier.cdnPath != r.CDNPath)
        return core::Fail(fmt::format("server path conflict for {} in config", r.Agent));
    } else {
      if (r.ChecksumSha256.empty()) return core::Fail(fmt::format("empty checksumSha256 for {} in config", r.Agent));
      if (r.CDNPath.empty()) return core::Fail(fmt::format("empty server path for {} in config", r.Agent));
      out.config.programs[r.Agent] = ReleaseSpec{r.ChecksumSha256, *v, r.CDNPath};
    }
    // Reached only by an accepted record, so a rejected one leaves no instance, restart or command
    // behind.
    out.config.instances.insert(key);
    if (r.NeedsRestart) out.restarts.push_back(key);
    if (r.CommandsPending > 0) out.commands.push_back(key);
    return core::Ok();
  }

  APIConfig out;

 private:
  const std::uint64_t hostID_;
  const std::string& appName_;
  LastSeenWatch& lastSeen_;
  const core::Ts now_;
};

}  // namespace

std::optional<APIConfig> LoadAgentList(const std::vector<apiclient::Agent>& records, std::uint64_t hostID,
                                       const std::string& appName, const std::vector<std::string>& known,
                                       LastSeenWatch& lastSeen, core::Ts now) {
  loader load(hostID, appName, lastSeen, now);
  for (const auto& r : records) {
    // Tested before Running, so the supervisor's record counts even when it is marked as not
    // running; runningSuper keeps that.
    if (r.Agent == appName) {
      if (r.TargetHost != hostID) {
        log::Warnf("bad host {} for {}; running on {}", r.TargetHost, r.Agent, hostID);
        return std::nullopt;
      }
      if (auto ok = load.Super(r); !ok) {
        log::Warn(ok.error().Message());
        return std::nullopt;
      }
      continue;
    }
    // Comes before the test for known names, so an unknown agent that is not running does not make
    // the answer partial.
    if (!r.Running) continue;
    if (std::find(known.begin(), known.end(), r.Agent) == known.end()) {
      log::Warnf("unknown agent in config: {}", r.Agent);
      load.out.partial = true;
      continue;
    }
    if (auto ok = load.Instance(r); !ok) {
      log::Warn(ok.error().Message());
      load.out.partial = true;
    }
  }
  APIConfig& got = load.out;
  if (got.partial) {
    // An agent missing from a partial result may have been rejected rather than stopped; the
    // caller can tell only by the flag.
    if (!got.config.super) return std::nullopt;
    return got;
  }
  std::string suffix;
  if (got.config.super) suffix = got.runningSuper ? " plus supervisor" : " plus supervisor (off)";
  // Logged for complete answers only. An empty list is one of them: it gives a config with 0
  // instances, not an empty optional.
  log::Printf("received config with {} instance(s){}", got.config.instances.size(), suffix);
  return got;
}

}  // namespace tq::warden::supervisor

/*
 * Finds or creates the API's record for this machine, then attaches agents to it and exchanges
 * configuration with the API. The host ID that LookupOsHost or RegisterOsHost yields is what the
 * later calls are keyed by. Lookup, RegisterOsHost and RegisterOsAgents run their request inside
 * Retry::Run: a deactivation ends the loop with ErrUnauthorized, while other failures are logged
 * and tried again after the interval from the options. The property update, ApplyAPIOptions and
 * ReportConfig make one request each and do not loop.
 */
#include "warden/app/oshost.h"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "warden/app/agents.h"
#include "warden/provider/api/api.h"

namespace tq::warden::app {

// The retry loops return this one value for a deactivated account, so a caller can tell that
// ending from others.
const core::Error ErrUnauthorized = core::Error::Fixed("unauthorized");

using provider::api::IsUnauthorized;

namespace {

// A refusal repeats every retry, for ever: the hint that the token is the
// cause comes with the first and then about this often.
constexpr core::Duration kTokenHintEvery = std::chrono::minutes(5);

// Where the token came from, as the operator would look for it.
std::string tokenOrigin(const config::AppOptions& opts) {
  // Kept in a local because the iterator below points into it.
  const auto current = opts.CurrentConfig();
  const auto token = current.find("api-token");
  const std::string source = token == current.end() ? "" : token->second.Source;
  if (source == "cmdline") return "the command line (--api-token)";
  if (source == "environ") return "the environment (TQ_API_TOKEN)";
  if (source == "cfgfile") return fmt::format("a configuration file ({})", opts.ConfigFiles());
  if (source == "awsps") return "the AWS parameter store";
  return "an unknown source";
}

// A 401 that is not a deactivation means the API does not know the token.
// Says so, with where the token was read from (never the token), on the
// first refusal and then every kTokenHintEvery of retries.
class tokenRefusals {
 public:
  // Turns the hint period into a count of refusals. With a retry interval of 1 minute, 5 / 1 gives
  // 5, so refusals 1, 6 and 11 are logged. An interval of 10 minutes divides to 0 and is raised to
  // 1, which logs each refusal; a zero or negative interval skips the division and also gives 1.
  // The count must stay at least 1 because Saw uses it as a divisor.
  tokenRefusals(const config::AppOptions& opts, core::Duration retryInterval)
      : opts_(opts),
        every_(
            std::max<std::int64_t>(1, retryInterval > core::Duration::zero() ? kTokenHintEvery / retryInterval : 1)) {}

  // Callers test IsUnauthorized first, so a deactivation has already left the loop and is not
  // reported here as a bad token.
  void Saw(const std::optional<apiclient::ApiResponse>& response) {
    if (!response || response->StatusCode != 401) return;
    // The count is still 0 at the first refusal, so that one is logged. Failures other than a 401
    // return above and do not advance it.
    if (refusals_++ % every_ != 0) return;
    const std::string token = opts_.APIToken();
    // White space at either end is easily picked up from a file or a shell and can't be seen in
    // the configuration, so the message mentions it without showing the token.
    const bool padded = !token.empty() && (core::kAsciiSpace.find(token.front()) != std::string_view::npos ||
                                           core::kAsciiSpace.find(token.back()) != std::string_view::npos);
    log::Warnf("the API refused the token ({}): check the api-token read from {}{}", response->Status,
               tokenOrigin(opts_), padded ? "; it begins or ends with white space" : "");
  }

 private:
  // A reference, so the options must outlive this object; each retrying step keeps its own on the
  // stack, and its count starts again from 0.
  const config::AppOptions& opts_;
  const std::int64_t every_;
  std::int64_t refusals_ = 0;
};

}  // namespace

// Fixed when the program is built. Any system other than FreeBSD is reported as linux.
const char* TargetOS() {
#if defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

// A processor not listed here becomes "unknown", and LookupOsHost would write that into the host's
// record like any other value.
const char* TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// Success with an empty optional means that no such host exists, which is different from a
// failure.
core::Result<std::optional<apiclient::Host>> Lookup(config::AppOptions& opts, const provider::api::Table& api,
                                                    const Retry& retry, const std::string& uuid) {
  using Found = std::optional<apiclient::Host>;
  // Without a UUID there is nothing to search for, so the answer is "not found" and no request is
  // made.
  if (uuid.empty()) return Found();
  log::Printf("looking for host with uuid {}", uuid);
  tokenRefusals refusals(opts, opts.LookupRetryInterval());
  return retry.Run<Found>([&](int) -> Attempt<Found> {
    auto found = api.Hosts->List({{{"uuid", uuid}}});
    if (IsUnauthorized(found.response)) return core::Fail(ErrUnauthorized);
    refusals.Saw(found.response);
    if (!found.ok()) {
      log::Warnf("can't get host by uuid: {}", found.result.error().Message());
    } else if (found.result->size() > 1) {
      // Several hosts with one UUID leave no way to choose, so none is returned and the lookup is
      // repeated.
      log::Warnf("host lookup by uuid found {} hosts", found.result->size());
    } else if (found.result->empty()) {
      // An empty list is a definite answer and ends the loop; retrying here would keep a new
      // machine from being registered.
      return Found();
    } else {
      log::Printf("found host with id {}", (*found.result)[0].ID);
      return Found((*found.result)[0]);
    }
    return TryAgain{opts.LookupRetryInterval()};
  });
}

// Looks the host up and brings its system and processor in line with this build. The record
// returned is the one fetched, so after an update its Os and Arch still hold the old values.
core::Result<std::optional<apiclient::Host>> LookupOsHost(config::AppOptions& opts, const provider::api::Table& api,
                                                          const Retry& retry, const inventory::OsHostInfo& info) {
  auto found = Lookup(opts, api, retry, info.GetUUID());
  // A failure and a "not found" both go back unchanged; the double dereference below relies on
  // both being ruled out.
  if (!found || !*found) return found;
  const apiclient::Host& host = **found;
  if (host.Os == TargetOS() && host.Arch == TargetArch()) return found;
  // Only fields that differ are set: a host stored as linux/arm64 and seen by a linux/amd64 build
  // sends Arch alone.
  apiclient::HostProperties update;
  if (host.Os != TargetOS()) {
    log::Printf("updating OS from {} to {}", host.Os, TargetOS());
    update.Os = TargetOS();
  }
  if (host.Arch != TargetArch()) {
    log::Printf("updating arch from {} to {}", host.Arch, TargetArch());
    update.Arch = TargetArch();
  }
  // Tried once; a failure here fails the whole lookup, although the host was found.
  auto done = api.Hosts->ModifyProperties(host.ID, update);
  if (!done.ok())
    return core::Fail(fmt::format("error updating properties for host {}: {}", host.ID, done.result.error().Message()));
  return found;
}

core::Result<apiclient::Host> RegisterOsHost(config::AppOptions& opts, const provider::api::Table& api,
                                             const Retry& retry, const inventory::OsHostInfo& info) {
  log::Print("OS host not found; will register");
  // Built once, outside the loop, so each retry sends the same record.
  apiclient::Host host;
  host.UUID = info.GetUUID();
  host.Name = info.Hostname;
  host.Type = "os";
  host.Description = "Server " + info.Hostname + " version " + info.Version;
  host.Os = TargetOS();
  host.Arch = TargetArch();
  // An install ID of 0 means none was given, and the option is then left out.
  if (opts.InstallID() != 0) host.Options = {{"install-id", std::to_string(opts.InstallID())}};
  tokenRefusals refusals(opts, opts.RegisterRetryInterval());
  auto created = retry.Run<apiclient::Host>([&](int) -> Attempt<apiclient::Host> {
    auto answer = api.Hosts->Create(host);
    if (answer.ok()) return *answer.result;
    if (IsUnauthorized(answer.response)) return core::Fail(ErrUnauthorized);
    refusals.Saw(answer.response);
    log::Warnf("unable to register OS (retrying in {}): {}", core::DurationText(opts.RegisterRetryInterval()),
               answer.result.error().Message());
    return TryAgain{opts.RegisterRetryInterval()};
  });
  if (!created) return created;
  // Reached only after the API has accepted the host, and only with an install ID.
  if (opts.InstallID() != 0) opts.EnforceRegistrationHold();
  log::Printf("registered OS host with id {}", created->ID);
  return created;
}

// Sends the whole agent list in one request, so a retry repeats the full list. The bool in the
// loop carries no information; it merely gives Run a value to return on success.
core::Status RegisterOsAgents(config::AppOptions& opts, const provider::api::Table& api, const Retry& retry,
                              std::uint64_t hostID) {
  std::vector<apiclient::Agent> agents;
  for (const auto& name : OsAgents()) {
    apiclient::Agent a;
    a.Agent = name;
    a.TargetHost = hostID;
    a.Version = opts.Version();
    agents.push_back(a);
  }
  tokenRefusals refusals(opts, opts.RegisterRetryInterval());
  auto added = retry.Run<bool>([&](int) -> Attempt<bool> {
    auto answer = api.Agents->Put(hostID, agents);
    if (answer.ok()) return true;
    if (IsUnauthorized(answer.response)) return core::Fail(ErrUnauthorized);
    refusals.Saw(answer.response);
    log::Warnf("couldn't add default agents for OS host {} (retrying in {}): {}", hostID,
               core::DurationText(opts.RegisterRetryInterval()), answer.result.error().Message());
    return TryAgain{opts.RegisterRetryInterval()};
  });
  if (!added) return core::Fail(added.error());
  log::Printf("added default agents for OS host {} (version {})", hostID, opts.Version());
  return core::Ok();
}

// A failed fetch is only logged, and the options keep the values they already had.
void ApplyAPIOptions(config::AppOptions& opts, const provider::api::Table& api, std::uint64_t hostID) {
  auto held = api.Agents->GetConfig(hostID, opts.AppName());
  if (!held.ok()) {
    log::Warnf("can't get config from the API: {}", held.result.error().Message());
    return;
  }
  opts.SetMultipleWithSource("api", *held.result);
  // The options just applied may include the log level, so it is set again from them.
  log::SetLevel(opts.LogLevel());
}

// Sends each option with its source and its sensitive flag. A failure is logged and not returned,
// so it can't stop the caller.
void ReportConfig(config::AppOptions& opts, const provider::api::Table& api, std::uint64_t hostID) {
  apiclient::ConfigData data;
  for (const auto& [name, current] : opts.CurrentConfig())
    data.Elems[name] = apiclient::ConfigElem{current.Value, current.Source, current.Sensitive};
  auto done = api.Agents->ReportConfig(hostID, opts.AppName(), data);
  if (!done.ok()) log::Warnf("can't report config to API: {}", done.result.error().Message());
}

}  // namespace tq::warden::app

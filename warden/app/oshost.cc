#include "warden/app/oshost.h"

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "warden/app/agents.h"
#include "warden/provider/api/api.h"

namespace tq::warden::app {

const core::Error ErrUnauthorized = core::Error::Fixed("unauthorized");

using provider::api::IsUnauthorized;

const char* TargetOS() {
#if defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

const char* TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

core::Result<std::optional<apiclient::Host>> Lookup(config::AppOptions& opts, const provider::api::Table& api,
                                                    const Retry& retry, const std::string& uuid) {
  using Found = std::optional<apiclient::Host>;
  if (uuid.empty()) return Found();
  log::Printf("looking for host with uuid {}", uuid);
  return retry.Run<Found>([&](int) -> Attempt<Found> {
    auto found = api.Hosts->List({{{"uuid", uuid}}});
    if (IsUnauthorized(found.response)) return core::Fail(ErrUnauthorized);
    if (!found.ok()) {
      log::Warnf("can't get host by uuid: {}", found.result.error().Message());
    } else if (found.result->size() > 1) {
      log::Warnf("host lookup by uuid found {} hosts", found.result->size());
    } else if (found.result->empty()) {
      return Found();
    } else {
      log::Printf("found host with id {}", (*found.result)[0].ID);
      return Found((*found.result)[0]);
    }
    return TryAgain{opts.LookupRetryInterval()};
  });
}

core::Result<std::optional<apiclient::Host>> LookupOsHost(config::AppOptions& opts, const provider::api::Table& api,
                                                          const Retry& retry, const inventory::OsHostInfo& info) {
  auto found = Lookup(opts, api, retry, info.GetUUID());
  if (!found || !*found) return found;
  const apiclient::Host& host = **found;
  if (host.Os == TargetOS() && host.Arch == TargetArch()) return found;
  apiclient::HostProperties update;
  if (host.Os != TargetOS()) {
    log::Printf("updating OS from {} to {}", host.Os, TargetOS());
    update.Os = TargetOS();
  }
  if (host.Arch != TargetArch()) {
    log::Printf("updating arch from {} to {}", host.Arch, TargetArch());
    update.Arch = TargetArch();
  }
  auto done = api.Hosts->ModifyProperties(host.ID, update);
  if (!done.ok())
    return core::Fail(fmt::format("error updating properties for host {}: {}", host.ID, done.result.error().Message()));
  return found;
}

core::Result<apiclient::Host> RegisterOsHost(config::AppOptions& opts, const provider::api::Table& api,
                                             const Retry& retry, const inventory::OsHostInfo& info) {
  log::Print("OS host not found; will register");
  apiclient::Host host;
  host.UUID = info.GetUUID();
  host.Name = info.Hostname;
  host.Type = "os";
  host.Description = "Server " + info.Hostname + " version " + info.Version;
  host.Os = TargetOS();
  host.Arch = TargetArch();
  if (opts.InstallID() != 0) host.Options = {{"install-id", std::to_string(opts.InstallID())}};
  auto created = retry.Run<apiclient::Host>([&](int) -> Attempt<apiclient::Host> {
    auto answer = api.Hosts->Create(host);
    if (answer.ok()) return *answer.result;
    if (IsUnauthorized(answer.response)) return core::Fail(ErrUnauthorized);
    log::Warnf("unable to register OS (retrying in {}): {}", core::DurationText(opts.RegisterRetryInterval()),
               answer.result.error().Message());
    return TryAgain{opts.RegisterRetryInterval()};
  });
  if (!created) return created;
  if (opts.InstallID() != 0) opts.EnforceRegistrationHold();
  log::Printf("registered OS host with id {}", created->ID);
  return created;
}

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
  auto added = retry.Run<bool>([&](int) -> Attempt<bool> {
    auto answer = api.Agents->Put(hostID, agents);
    if (answer.ok()) return true;
    if (IsUnauthorized(answer.response)) return core::Fail(ErrUnauthorized);
    log::Warnf("couldn't add default agents for OS host {} (retrying in {}): {}", hostID,
               core::DurationText(opts.RegisterRetryInterval()), answer.result.error().Message());
    return TryAgain{opts.RegisterRetryInterval()};
  });
  if (!added) return core::Fail(added.error());
  log::Printf("added default agents for OS host {} (version {})", hostID, opts.Version());
  return core::Ok();
}

void ApplyAPIOptions(config::AppOptions& opts, const provider::api::Table& api, std::uint64_t hostID) {
  auto held = api.Agents->GetConfig(hostID, opts.AppName());
  if (!held.ok()) {
    log::Warnf("can't get config from the API: {}", held.result.error().Message());
    return;
  }
  opts.SetMultipleWithSource("api", *held.result);
  log::SetLevel(opts.LogLevel());
}

void ReportConfig(config::AppOptions& opts, const provider::api::Table& api, std::uint64_t hostID) {
  apiclient::ConfigData data;
  for (const auto& [name, current] : opts.CurrentConfig())
    data.Elems[name] = apiclient::ConfigElem{current.Value, current.Source, current.Sensitive};
  auto done = api.Agents->ReportConfig(hostID, opts.AppName(), data);
  if (!done.ok()) log::Warnf("can't report config to API: {}", done.result.error().Message());
}

}  // namespace tq::warden::app

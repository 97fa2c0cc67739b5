#include "warden/app/oshost.h"

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "warden/app/agents.h"
#include "warden/provider/api/api.h"
#include "warden/provider/sys/sys.h"

namespace tq::warden::app {

const core::Error ErrUnauthorized = core::Error::Fixed("unauthorized");

using provider::api::API;
using provider::api::IsUnauthorized;
using provider::sys::Sys;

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

core::Result<std::optional<apiclient::Host>> Lookup(config::AppOptions& opts, const std::string& uuid) {
  if (uuid.empty()) return std::optional<apiclient::Host>();
  log::Printf("looking for host with uuid {}", uuid);
  while (true) {
    auto found = API().Hosts->List({{{"uuid", uuid}}});
    if (IsUnauthorized(found.response)) return core::Fail(ErrUnauthorized);
    if (!found.ok()) {
      log::Warnf("can't get host by uuid: {}", found.result.error().Message());
    } else if (found.result->size() > 1) {
      log::Warnf("host lookup by uuid found {} hosts", found.result->size());
    } else if (found.result->empty()) {
      return std::optional<apiclient::Host>();
    } else {
      log::Printf("found host with id {}", (*found.result)[0].ID);
      return std::optional<apiclient::Host>((*found.result)[0]);
    }
    Sys().Sleep(opts.LookupRetryInterval());
  }
}

core::Result<std::optional<apiclient::Host>> LookupOsHost(config::AppOptions& opts, const sys::OsHostInfo& info) {
  auto found = Lookup(opts, info.GetUUID());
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
  auto done = API().Hosts->ModifyProperties(host.ID, update);
  if (!done.ok())
    return core::Fail(fmt::format("error updating properties for host {}: {}", host.ID, done.result.error().Message()));
  return found;
}

core::Result<apiclient::Host> RegisterOsHost(config::AppOptions& opts, const sys::OsHostInfo& info) {
  log::Print("OS host not found; will register");
  apiclient::Host host;
  host.UUID = info.GetUUID();
  host.Name = info.Hostname;
  host.Type = "os";
  host.Description = "Server " + info.Hostname + " version " + info.Version;
  host.Os = TargetOS();
  host.Arch = TargetArch();
  if (opts.InstallID() != 0) host.Options = {{"install-id", std::to_string(opts.InstallID())}};
  apiclient::Host created;
  while (true) {
    auto answer = API().Hosts->Create(host);
    if (answer.ok()) {
      created = *answer.result;
      break;
    }
    if (IsUnauthorized(answer.response)) return core::Fail(ErrUnauthorized);
    log::Warnf("unable to register OS (retrying in {}): {}", core::DurationText(opts.RegisterRetryInterval()),
               answer.result.error().Message());
    Sys().Sleep(opts.RegisterRetryInterval());
  }
  if (opts.InstallID() != 0) opts.EnforceRegistrationHold();
  log::Printf("registered OS host with id {}", created.ID);
  return created;
}

core::Status RegisterOsAgents(config::AppOptions& opts, std::uint64_t hostID) {
  std::vector<apiclient::Agent> agents;
  for (const auto& name : OsAgents()) {
    apiclient::Agent a;
    a.Agent = name;
    a.TargetHost = hostID;
    a.Version = opts.Version();
    agents.push_back(a);
  }
  while (true) {
    auto answer = API().Agents->Put(hostID, agents);
    if (answer.ok()) break;
    if (IsUnauthorized(answer.response)) return core::Fail(ErrUnauthorized);
    log::Warnf("couldn't add default agents for OS host {} (retrying in {}): {}", hostID,
               core::DurationText(opts.RegisterRetryInterval()), answer.result.error().Message());
    Sys().Sleep(opts.RegisterRetryInterval());
  }
  log::Printf("added default agents for OS host {} (version {})", hostID, opts.Version());
  return core::Ok();
}

void ApplyAPIOptions(config::AppOptions& opts, std::uint64_t hostID) {
  auto held = API().Agents->GetConfig(hostID, opts.AppName());
  if (!held.ok()) {
    log::Warnf("can't get config from the API: {}", held.result.error().Message());
    return;
  }
  opts.SetMultipleWithSource("api", *held.result);
  log::SetLevel(opts.LogLevel());
}

void ReportConfig(config::AppOptions& opts, std::uint64_t hostID) {
  apiclient::ConfigData data;
  for (const auto& [name, current] : opts.CurrentConfig())
    data.Elems[name] = apiclient::ConfigElem{current.Value, current.Source, current.Sensitive};
  auto done = API().Agents->ReportConfig(hostID, opts.AppName(), data);
  if (!done.ok()) log::Warnf("can't report config to API: {}", done.result.error().Message());
}

}  // namespace tq::warden::app

#include "warden/app/startup.h"

#include "lib/core/redact.h"
#include "lib/core/text.h"
#include "lib/xnet/addr.h"
#include "lib/xnet/transport.h"
#include "warden/app/exit_status.h"
#include "warden/app/license.h"
#include "warden/app/selftest.h"
#include "warden/provider/api/api.h"

namespace tq::warden::app {

StartupOutcome Startup(StartupEnv& env) {
  auto parsed = config::Options(env.io, *env.clock, env.addDriverOptions);
  if (!parsed) {
    env.errors->Print(parsed.error().Message() + "\n");
    return kExitBadOptions;
  }
  std::unique_ptr<config::OptionSet> opts = std::move(*parsed);
  auto printLines = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) env.io.Stdout(line + "\n");
  };

  if (opts->SelfTest()) return SelfTest(*opts);
  if (opts->HelpSecret()) {
    opts->Usage(true);
    return kExitOK;
  }
  if (opts->License()) {
    env.io.Stdout(std::string(kLicenseText) + "\n");
    return kExitOK;
  }
  if (opts->AllKnownDrivers()) {
    printLines(AllDriversListing(env.drivers));
    return kExitOK;
  }
  if (opts->AllKnownAgents()) {
    printLines(AllAgentsListing(env.drivers));
    return kExitOK;
  }
  if (opts->Silent()) env.errors->Silence();
  if (opts->APIToken().empty()) {
    env.errors->Print("api-token flag required\n");
    return kExitNoToken;
  }
  if (auto st = xnet::NetSetup(opts->ProxyURI(), opts->OverrideOsCerts(), opts->SkipCerts()); !st) {
    env.errors->Print("bad proxy: " + core::RedactURIPassword(st.error().Message()) + "\n");
    return kExitBadNetwork;
  }
  auto client = std::make_unique<apiclient::Client>(opts->APIURI(), opts->APIToken());
  client->CancelOn(env.stopping);
  if (opts->SelfDelete()) return SelfDelete(*opts, provider::api::Table::For(*client), *env.clock, *env.errors);
  for (const auto& binding : opts->IgnoreBindings()) {
    if (xnet::GetBindStr(binding).empty()) {
      env.errors->Print("invalid binding values: " + core::ListText(opts->IgnoreBindings()) + "\n");
      return kExitBadOptions;
    }
  }
  return Started{std::move(opts), std::move(client)};
}

}  // namespace tq::warden::app

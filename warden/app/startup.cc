#include "warden/app/startup.h"

#include "lib/core/text.h"
#include "lib/xnet/addr.h"
#include "lib/xnet/transport.h"
#include "warden/app/license.h"
#include "warden/app/selftest.h"
#include "warden/provider/api/api.h"

namespace tq::warden::app {
namespace {
enum ExitStatus { kOK = 0, kBadOptions = 2, kNoToken = 3, kBadNetwork = 4 };
}

StartupOutcome Startup(StartupEnv& env) {
  auto parsed = config::Options(env.io, *env.clock, env.addDriverOptions);
  if (!parsed) {
    env.errors->Print(parsed.error().Message() + "\n");
    return kBadOptions;
  }
  std::unique_ptr<config::OptionSet> opts = std::move(*parsed);
  auto printLines = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) env.io.Stdout(line + "\n");
  };

  if (opts->SelfTest()) return SelfTest(*opts);
  if (opts->HelpSecret()) {
    opts->Usage(true);
    return kOK;
  }
  if (opts->License()) {
    env.io.Stdout(std::string(kLicenseText) + "\n");
    return kOK;
  }
  if (opts->AllKnownDrivers()) {
    printLines(AllDriversListing(env.drivers));
    return kOK;
  }
  if (opts->AllKnownAgents()) {
    printLines(AllAgentsListing(env.drivers));
    return kOK;
  }
  if (opts->Silent()) env.errors->Silence();
  if (opts->APIToken().empty()) {
    env.errors->Print("api-token flag required\n");
    return kNoToken;
  }
  if (auto st = xnet::NetSetup(opts->ProxyURI(), opts->OverrideOsCerts(), opts->SkipCerts()); !st) {
    env.errors->Print("bad proxy: " + st.error().Message() + "\n");
    return kBadNetwork;
  }
  provider::api::API().InitClient(opts->APIURI(), opts->APIToken());
  if (opts->SelfDelete()) return SelfDelete(*opts, *env.errors);
  for (const auto& binding : opts->IgnoreBindings()) {
    if (xnet::GetBindStr(binding).empty()) {
      env.errors->Print("invalid binding values: " + core::ListText(opts->IgnoreBindings()) + "\n");
      return kBadOptions;
    }
  }
  return opts;
}

}  // namespace tq::warden::app

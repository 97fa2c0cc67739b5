#include "warden/app/startup.h"

#include "warden/app/license.h"

namespace tq::warden::app {
namespace {
enum ExitStatus { kOK = 0, kBadOptions = 2, kNoToken = 3 };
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

  if (opts->SelfTest()) {
    // The self-test arrives with the network layer; until then it has
    // nothing to check and must not pretend to pass.
    env.errors->Print("self-test is not available in this build\n");
    return 1;
  }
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
  return opts;
}

}  // namespace tq::warden::app

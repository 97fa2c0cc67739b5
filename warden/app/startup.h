#pragma once
// Option parsing and the one-shot modes of the entry point. Returns the
// options when the program is to run, or the status to exit with.

#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "lib/apiclient/client.h"
#include "lib/config/config.h"
#include "lib/core/clock.h"
#include "lib/core/notification.h"
#include "warden/app/agents.h"
#include "warden/config/options.h"

namespace tq::warden::app {

// Where start-up messages go; silenced by --silent.
class StartupErrors {
 public:
  explicit StartupErrors(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  void Print(std::string_view text) const {
    if (!silent_) sink_(text);
  }
  void Silence() { silent_ = true; }

 private:
  std::function<void(std::string_view)> sink_;
  bool silent_ = false;
};

struct StartupEnv {
  tq::config::Io io;
  core::Clock* clock = nullptr;
  StartupErrors* errors = nullptr;
  DriverCatalog drivers;
  config::AddConfig addDriverOptions;
  // Fired when the program stops: the API client's requests end then.
  core::Notification stopping;
};

// What the daemon runs with: its options and its one API client.
struct Started {
  std::unique_ptr<config::OptionSet> opts;
  std::unique_ptr<apiclient::Client> client;
};

using StartupOutcome = std::variant<Started, int>;

StartupOutcome Startup(StartupEnv& env);

}  // namespace tq::warden::app

#pragma once
// The self-profiling service: with `profiling` set to "<type>/<interval>",
// it records a profile of the program's CPU use or heap for each interval
// and uploads it to the API, one interval after each start.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/apiclient/client.h"
#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/rt/threads.h"
#include "lib/tick/tickers.h"
#include "warden/config/views.h"
#include "warden/profiling/profilers.h"
#include "warden/service/service.h"

namespace tq::warden::profiling {

// What a `profiling` text asks for.
struct ProfilingRequest {
  std::string type;
  core::Duration interval{};
};

// Refused with "option '<text>' isn't type/duration", "bad type in
// '<text>'" or "bad duration in '<text>': <why>".
core::Result<ProfilingRequest> ParseProfiling(std::string_view text);

class ProfileService final : public service::Service {
 public:
  ProfileService(std::uint64_t hostID, config::ProfilingConfig& cfg, core::Duration interval,
                 std::unique_ptr<Profiler> profiler, apiclient::AgentsService& agents, core::Clock& clock,
                 rt::Threads& threads);

  void Init() override;
  void Start() override { timed_->Start(); }
  void Stop() override { timed_->Stop(); }
  void Suspend() { timed_->Suspend(); }
  void Resume() { timed_->Resume(); }

 private:
  tick::TickSource start();
  void tick();
  void stop();

  std::uint64_t hostID_;
  config::ProfilingConfig& cfg_;
  core::Duration interval_;
  std::unique_ptr<Profiler> profiler_;
  apiclient::AgentsService& agents_;
  core::Clock& clock_;
  std::string buffer_;
  std::unique_ptr<tick::Ticker> ticker_;
  std::unique_ptr<service::TsTimed> timed_;
};

// The service for a `profiling` text, with the profiler of its type.
core::Result<std::shared_ptr<ProfileService>> NewProfileService(std::uint64_t hostID, config::ProfilingConfig& cfg,
                                                                std::string_view text, apiclient::AgentsService& agents,
                                                                core::Clock& clock, rt::Threads& threads);

}  // namespace tq::warden::profiling

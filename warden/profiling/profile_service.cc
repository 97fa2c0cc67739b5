/*
 * Turns a text such as "cpu/30s" into a service that records one profile after another and uploads
 * each. NewProfileService parses the text and picks the profiler; the timed runner then calls
 * start, tick at each interval, and stop. These three share buffer_, which the profiler receives
 * at its Start and which is read only after its Stop. A failed recording or upload is logged and
 * the service carries on.
 */
#include "warden/profiling/profile_service.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/core/text.h"
#include "lib/log/log.h"

namespace tq::warden::profiling {

core::Result<ProfilingRequest> ParseProfiling(std::string_view text) {
  // Exactly two parts are needed, so both "cpu" and "cpu/30s/1m" are refused. The type is compared
  // with its case.
  const auto parts = core::Split(text, '/');
  if (parts.size() != 2) return core::Fail(fmt::format("option '{}' isn't type/duration", text));
  if (parts[0] != "cpu" && parts[0] != "heap") return core::Fail(fmt::format("bad type in '{}'", text));
  auto interval = core::ParseDuration(parts[1]);
  if (!interval) return core::Fail(fmt::format("bad duration in '{}': {}", text, interval.error().Message()));
  // The interval later drives the ticker, so zero and negative values are stopped here.
  if (*interval <= core::Duration::zero())
    return core::Fail(fmt::format("bad duration in '{}': must be greater than zero", text));
  return ProfilingRequest{parts[0], *interval};
}

ProfileService::ProfileService(std::uint64_t hostID, config::ProfilingConfig& cfg, core::Duration interval,
                               std::unique_ptr<Profiler> profiler, apiclient::AgentsService& agents, core::Clock& clock,
                               rt::Threads& threads)
    : hostID_(hostID), cfg_(cfg), interval_(interval), profiler_(std::move(profiler)), agents_(agents), clock_(clock) {
  // The callbacks hold this. As the last member declared, timed_ is destroyed first, while the
  // profiler and buffer still exist.
  timed_ = std::make_unique<service::TsTimed>(
      threads, "profiling", [this](core::Notification) { return start(); }, [this] { stop(); },
      [this](core::Ts) { tick(); }, std::nullopt);
}

void ProfileService::Init() {
  log::Printf("will send {} profile every {}", profiler_->Kind(), core::DurationText(interval_));
}

tick::TickSource ProfileService::start() {
  log::Debug("starting profiling service");
  buffer_.clear();
  if (auto started = profiler_->Start(&buffer_); !started)
    log::Warnf("unable to start {} profile: {}", profiler_->Kind(), started.error().Message());
  // Made even when the profiler did not start: the next tick then uploads an empty profile and
  // tries again.
  ticker_ = std::make_unique<tick::Ticker>(clock_, interval_);
  return ticker_->C();
}

void ProfileService::tick() {
  // Must precede the upload, since the profile is complete in buffer_ only after Stop.
  profiler_->Stop();
  log::Debugf("sending {} profile ({} bytes)", profiler_->Kind(), buffer_.size());
  if (auto sent = agents_.SendProfile(hostID_, cfg_.AppName(), profiler_->Kind(), buffer_); !sent.ok())
    log::Debugf("error sending {} profile: {}", profiler_->Kind(), sent.result.error().Message());
  // Cleared whether or not the upload worked, so a failed one is not sent again.
  buffer_.clear();
  if (auto started = profiler_->Start(&buffer_); !started)
    log::Debugf("unable to start {} profile: {}", profiler_->Kind(), started.error().Message());
}

void ProfileService::stop() {
  profiler_->Stop();
  // Null if start never ran.
  if (ticker_) ticker_->Stop();
  buffer_.clear();
  log::Debug("profiling service stopped");
}

core::Result<std::shared_ptr<ProfileService>> NewProfileService(std::uint64_t hostID, config::ProfilingConfig& cfg,
                                                                std::string_view text, apiclient::AgentsService& agents,
                                                                core::Clock& clock, rt::Threads& threads) {
  auto request = ParseProfiling(text);
  if (!request) return core::Fail(request.error());
  std::unique_ptr<Profiler> profiler;
  if (request->type == "cpu") {
    // Room for every sample of an interval on two busy processors; the
    // program keeps itself to one.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request->interval).count() + 1;
    // The extra second makes up for the cut fraction: 1.5 s counts as 2, and 30 s as 31, giving
    // room for 62 seconds of samples. The result stays between 256 and 65536, so a very long
    // interval does not get room for every sample.
    const auto capacity = std::clamp<std::int64_t>(seconds * 2 * pprof::kCpuSamplesPerSecond, 256, 1 << 16);
    profiler = std::make_unique<CPUProfiler>(clock, static_cast<std::size_t>(capacity));
  } else {
    profiler = std::make_unique<HeapProfiler>(clock);
  }
  return std::make_shared<ProfileService>(hostID, cfg, request->interval, std::move(profiler), agents, clock, threads);
}

}  // namespace tq::warden::profiling

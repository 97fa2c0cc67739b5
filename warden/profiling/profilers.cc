/*
 * Records a profile between Start and Stop and appends it, gzip-compressed, to the caller's
 * string. Start keeps the writer and the start time; Stop takes the finished bytes from the
 * sampler, passes them through one shared compression helper and clears the recording state, so a
 * second Stop does nothing. Start times and durations are handed over in nanoseconds.
 */
#include "warden/profiling/profilers.h"

#include "lib/apiclient/client.h"
#include "lib/log/log.h"
#include "lib/pprof/heap_sampler.h"

namespace tq::warden::profiling {
namespace {

std::int64_t unixNanos(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Appends, so text already in the writer stays in front. When compression fails the writer is left
// as it was and the log line is the sole trace, since Stop returns no status.
void writeCompressed(const std::string& profile, std::string& writer) {
  auto packed = apiclient::Gzip(profile, -1);
  if (!packed) {
    log::Debugf("unable to compress profile: {}", packed.error().Message());
    return;
  }
  writer += *packed;
}

}  // namespace

core::Status CPUProfiler::Start(std::string* writer) {
  auto sampler = pprof::CpuSampler::Start(capacity_);
  if (!sampler) return core::Fail("error starting CPU profile: " + sampler.error().Message());
  // Members change after the sampler has started, so a failed Start leaves them as they were.
  sampler_ = std::move(*sampler);
  writer_ = writer;
  started_ = clock_.Now();
  return core::Ok();
}

void CPUProfiler::Stop() {
  if (!sampler_) return;
  const auto now = clock_.Now();
  const std::string profile =
      sampler_->Stop(unixNanos(started_), std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count());
  if (const auto dropped = sampler_->Dropped(); dropped > 0)
    log::Debugf("cpu profile dropped {} sample(s) that did not fit", dropped);
  sampler_.reset();
  writeCompressed(profile, *writer_);
  writer_ = nullptr;
}

core::Status HeapProfiler::Start(std::string* writer) {
  result_ = writer;
  // The rate returned here is what Stop puts back.
  oldMemProfileRate_ = pprof::heap::SetSamplingRate(pprof::heap::kDefaultSamplingRate);
  started_ = clock_.Now();
  return core::Ok();
}

void HeapProfiler::Stop() {
  if (result_ == nullptr) return;
  const auto now = clock_.Now();
  const std::string profile = pprof::heap::Profile(
      unixNanos(started_), std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count());
  if (const auto dropped = pprof::heap::Dropped(); dropped > 0)
    log::Debugf("heap profile dropped {} sample(s) that did not fit", dropped);
  writeCompressed(profile, *result_);
  result_ = nullptr;
  pprof::heap::SetSamplingRate(oldMemProfileRate_);
}

}  // namespace tq::warden::profiling

#pragma once
// Samples where this process spends CPU time: a process CPU-time interval
// timer (ITIMER_PROF) delivers SIGPROF to whichever thread is running, 100
// times per CPU second; the handler records that thread's call stack into
// memory set aside at start. Nothing runs, and no timer exists, while no
// sampler is active.
//
// The timer and the signal belong to the process, so at most one sampler
// runs at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/error.h"

namespace tq::pprof {

struct CpuRecording;
inline constexpr int kCpuSamplesPerSecond = 100;

class CpuSampler {
 public:
  // Starts sampling, keeping at most `capacity` stacks (later ones are
  // counted as dropped).
  static core::Result<std::unique_ptr<CpuSampler>> Start(std::size_t capacity);
  ~CpuSampler();
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  // Stops sampling and returns the profile (profile.proto, uncompressed) of
  // what was recorded, stamped with the given start and duration.
  std::string Stop(std::int64_t startUnixNanos, std::int64_t durationNanos);
  // Stacks that did not fit so far.
  std::uint64_t Dropped() const;

 private:
  CpuSampler() = default;
  void halt();

  bool running_ = false;
  CpuRecording* recording_ = nullptr;
};

}  // namespace tq::pprof

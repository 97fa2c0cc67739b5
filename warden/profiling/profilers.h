#pragma once
// The profilers the profiling service can run: "cpu" and "heap". Each
// records into a byte buffer between Start and Stop and leaves there one
// gzip-compressed profile in the format profile viewers read.

#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/pprof/cpu_sampler.h"

namespace tq::warden::profiling {

class Profiler {
 public:
  virtual ~Profiler() = default;
  virtual std::string Kind() const = 0;
  // Begins recording into `writer`, which must outlive the recording.
  virtual core::Status Start(std::string* writer) = 0;
  // Ends recording and completes the profile in the writer; nothing when
  // not recording.
  virtual void Stop() = 0;
};

// Samples where the process spends CPU time. `capacity` bounds the stacks
// one recording keeps.
class CPUProfiler final : public Profiler {
 public:
  CPUProfiler(core::Clock& clock, std::size_t capacity) : clock_(clock), capacity_(capacity) {}
  std::string Kind() const override { return "cpu"; }
  core::Status Start(std::string* writer) override;
  void Stop() override;

 private:
  core::Clock& clock_;
  std::size_t capacity_;
  std::unique_ptr<pprof::CpuSampler> sampler_;
  std::string* writer_ = nullptr;
  core::TimePoint started_{};
};

// Samples heap allocations (one per 4096 bytes on average while recording)
// with their stacks.
class HeapProfiler final : public Profiler {
 public:
  explicit HeapProfiler(core::Clock& clock) : clock_(clock) {}
  std::string Kind() const override { return "heap"; }
  core::Status Start(std::string* writer) override;
  void Stop() override;

 private:
  core::Clock& clock_;
  std::string* result_ = nullptr;
  std::int64_t oldMemProfileRate_ = 0;
  core::TimePoint started_{};
};

}  // namespace tq::warden::profiling

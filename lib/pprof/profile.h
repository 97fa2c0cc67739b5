#pragma once
// A profile in the format the usual profile viewers read: the profile.proto
// message (uncompressed; callers gzip it). The message is small and fixed, so
// it is written here field by field rather than through a protobuf runtime
// the program would otherwise not need.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "lib/pprof/symbols.h"

namespace tq::pprof {

// What a sample value counts: ("cpu", "nanoseconds"), ("alloc_space",
// "bytes")...
struct ValueType {
  std::string type;
  std::string unit;
};

// Whether the innermost address of a stack is where execution was (a CPU
// sample) or, like the others, an address a call returns to.
enum class Leaf { kExact, kReturnAddress };

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, std::int64_t period);

  void SetTime(std::int64_t startUnixNanos, std::int64_t durationNanos);
  // One call stack, innermost first, with one value per sample type.
  // Return addresses are looked up one byte earlier, so they name the
  // calling line. Equal stacks are summed.
  void AddSample(std::span<const std::uintptr_t> stack, std::span<const std::int64_t> values, Leaf leaf);
  std::size_t Samples() const { return samples_.size(); }

  // The encoded message, with addresses placed in the mappings of
  // `symbols` and named by its functions.
  std::string Encode(Symbolizer& symbols) const;

 private:
  std::vector<ValueType> sampleTypes_;
  ValueType periodType_;
  std::int64_t period_;
  std::int64_t start_ = 0;
  std::int64_t duration_ = 0;
  std::map<std::vector<std::uintptr_t>, std::vector<std::int64_t>> samples_;
};

}  // namespace tq::pprof

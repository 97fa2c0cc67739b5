#pragma once
// Samples the program's heap allocations (operator new) with their call
// stacks: while a rate is set, one allocation per `rate` bytes on average
// is recorded (the distance to the next one is drawn at random, so every
// byte has the same chance), and a recorded allocation that is freed
// leaves the in-use figures. Sampled figures are scaled by the inverse of
// each allocation's chance of being sampled, as heap profile viewers
// expect.
//
// With no rate set (the default) an allocation costs one relaxed load more
// than the allocator's own work, and nothing is recorded. The rate is the
// process's: only one user may set it.

#include <cstdint>
#include <string>

namespace tq::pprof::heap {

inline constexpr std::int64_t kDefaultSamplingRate = 4096;

// Sets the average number of bytes between samples (0 stops sampling) and
// returns the previous rate. A positive rate starts a fresh recording; 0
// ends recording and gives its memory back.
std::int64_t SetSamplingRate(std::int64_t rate);

// The allocations recorded since sampling started (take it before setting
// the rate to 0), as a profile
// (profile.proto, uncompressed) with alloc_objects, alloc_space,
// inuse_objects and inuse_space, stamped with the given start and duration.
std::string Profile(std::int64_t startUnixNanos, std::int64_t durationNanos);

// Samples that did not fit the recording's tables.
std::uint64_t Dropped();

}  // namespace tq::pprof::heap

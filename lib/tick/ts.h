#pragma once
// Second-resolution time: whole seconds since the Unix epoch in 32 bits,
// with wrapping arithmetic, and the host-specific second inside a period.

#include <cstdint>
#include <vector>

#include "lib/core/time.h"

namespace tq::tick {

using core::Ts;

inline Ts Floor(Ts t, Ts d) { return t - (t % d); }
inline Ts Ceil(Ts t, Ts d) { return t % d == 0 ? t : t + (d - (t % d)); }
inline Ts Add(Ts t, std::uint32_t seconds) { return t + seconds; }

// A deterministic second in [t, t + n): t plus (the first four bytes of the
// MD5 of t + salt, big-endian) mod n. n must not be 0.
Ts RandomlyWithinNext(Ts t, std::uint32_t n, const std::vector<std::uint32_t>& salts);
// The second of the period of length n that contains t.
inline Ts RandomlyWithin(Ts t, std::uint32_t n, const std::vector<std::uint32_t>& salts) {
  return RandomlyWithinNext(Floor(t, n), n, salts);
}

// The first instant at or after t that is a whole multiple of d since the
// epoch. d must be positive.
core::TimePoint NextBoundary(core::TimePoint t, core::Duration d);

}  // namespace tq::tick

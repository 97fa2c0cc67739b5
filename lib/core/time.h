#pragma once
// The time vocabulary of the program: nanosecond durations and wall-clock
// points, plus Ts, a point in time as whole seconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace tq::core {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

using namespace std::chrono_literals;

// Seconds since the Unix epoch, unsigned 32-bit; arithmetic wraps around.
using Ts = std::uint32_t;

inline Ts TsFromTime(TimePoint t) {
  return static_cast<Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}
inline TimePoint TimeFromTs(Ts ts) { return TimePoint(std::chrono::seconds(ts)); }

}  // namespace tq::core

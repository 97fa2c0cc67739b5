/*
 * Derives a repeatable pseudo-random second from a time and a salt, and rounds a time point up to
 * a multiple of a duration.
 */
#include "lib/tick/ts.h"

#include "lib/digest/digest.h"

namespace tq::tick {

Ts RandomlyWithinNext(Ts t, std::uint32_t n, const std::vector<std::uint32_t>& salts) {
  // Salts after the first are ignored.
  std::uint32_t v = salts.empty() ? t : t + salts[0];
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  auto md5 = digest::NewMD5();
  md5->Update(bytes, sizeof bytes);
  auto sum = md5->Sum();
  std::uint32_t r =
      (std::uint32_t{sum[0]} << 24) | (std::uint32_t{sum[1]} << 16) | (std::uint32_t{sum[2]} << 8) | sum[3];
  return t + (r % n);
}

core::TimePoint NextBoundary(core::TimePoint t, core::Duration d) {
  auto ns = t.time_since_epoch().count();
  auto rem = ns % d.count();
  // Before the epoch % yields a negative remainder: -70 s with d = 60 s gives -10, made 50, so the
  // result is -60 s.
  if (rem < 0) rem += d.count();
  if (rem == 0) return t;
  return t + (d - core::Duration(rem));
}

}  // namespace tq::tick

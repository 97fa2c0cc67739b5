/*
 * Keeps failed releases in a map by checksum and works out until when each is held back. Failed()
 * creates or extends an entry, and Held() compares its end with the clock. An entry whose time is
 * up stays in the map, so a further failure goes on doubling; only KeepOnly() or Forget() makes a
 * release start over. Beside it stand the text helpers, the random source and a report that does
 * nothing.
 */
#include "warden/supervisor/backoff.h"

#include <time.h>

#include <algorithm>
#include <memory>
#include <random>

#include <fmt/format.h>

namespace tq::warden::supervisor {

std::string UTCText(core::TimePoint t) {
  const time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string HeldText(const HeldRelease& held) {
  return fmt::format("{} {} ({}) failed at {}: {}", held.program, held.release.version, held.release.sum.substr(0, 12),
                     held.step, held.reason);
}

std::function<double()> RandomFraction() {
  // Copies of a std::function copy the lambda; the shared pointer makes them draw from one
  // generator instead of repeating the same numbers.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

ReleaseReport& NoReleaseReport() {
  struct none final : ReleaseReport {
    void HeldBack(const std::vector<HeldRelease>&) override {}
    void RolledBack(const std::string&) override {}
  };
  static none report;
  return report;
}

ReleaseBackoff::ReleaseBackoff(core::Clock& clock, std::function<double()> jitter)
    : clock_(clock), jitter_(std::move(jitter)) {}

const HeldRelease& ReleaseBackoff::Failed(const std::string& program, const ReleaseSpec& release, std::string step,
                                          std::string reason, core::Duration firstWait) {
  // A new checksum gets an entry with zero failures. The returned reference points into the map:
  // the next failure changes it in place, and erasing the entry ends it.
  HeldRelease& held = bySum_[release.sum];
  // At least one second, because a zero wait would stay zero however often it doubled.
  const core::Duration first = std::clamp<core::Duration>(firstWait, std::chrono::seconds(1), kBackoffCeiling);
  // Doubles the stored wait, which excludes the random part: 15 s, 30 s, and so on to 32 min, then
  // 60 min rather than 64.
  held.wait = held.failures == 0 ? first : std::min<core::Duration>(held.wait * 2, kBackoffCeiling);
  ++held.failures;
  held.program = program;
  held.release = release;
  held.step = std::move(step);
  held.reason = std::move(reason);
  const double part = std::clamp(jitter_ ? jitter_() : 0.0, 0.0, 1.0);
  // Added after the ceiling, so a 60 min wait can last up to 75 min.
  const auto extra = std::chrono::duration_cast<core::Duration>(held.wait * (part / 4));
  held.until = clock_.Now() + held.wait + extra;
  return held;
}

const HeldRelease* ReleaseBackoff::Held(const std::string& sum) const {
  const HeldRelease* held = Remembered(sum);
  return held != nullptr && clock_.Now() < held->until ? held : nullptr;
}

const HeldRelease* ReleaseBackoff::Remembered(const std::string& sum) const {
  auto found = bySum_.find(sum);
  return found == bySum_.end() ? nullptr : &found->second;
}

void ReleaseBackoff::KeepOnly(const std::set<std::string>& named) {
  std::erase_if(bySum_, [&named](const auto& entry) { return !named.contains(entry.first); });
}

std::vector<HeldRelease> ReleaseBackoff::All() const {
  std::vector<HeldRelease> all;
  for (const auto& [sum, held] : bySum_) all.push_back(held);
  return all;
}

}  // namespace tq::warden::supervisor

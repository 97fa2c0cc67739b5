#pragma once
// Releases that failed, and when each may be tried again.
//
// A release whose download, verification or install failed would otherwise
// be fetched again on every poll, all day, by every host the API names it
// to. So a failure is remembered by the release's checksum, with the step
// that failed and why, and the release is tried again only after a
// back-off: one poll interval first, doubled on each further failure up to
// an hour, each wait stretched by a random part of up to a quarter, so that
// a fleet that failed together does not retry together. A release the API
// no longer names is forgotten: another checksum is tried at once.
//
//   ReleaseBackoff backoff(clock, RandomFraction());
//   backoff.Failed("tq-mysql-metrics", want, "verification", "bad signature …", 15s);
//   backoff.Held(want.sum);  // the hold, for 15 to 18.75 s; then none
//
// Threads: one thread (the supervisor's loop) uses it.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/time.h"
#include "warden/supervisor/program.h"

namespace tq::warden::supervisor {

inline constexpr core::Duration kBackoffCeiling = std::chrono::hours(1);

// A release that failed, and until when it is held back.
struct HeldRelease {
  std::string program;
  ReleaseSpec release;
  std::string step;       // what failed: "download", "verification", "space", "install" or "restore"
  std::string reason;     // the error's text
  int failures = 0;       // in a row
  core::Duration wait{};  // this back-off step, before its random part
  core::TimePoint until{};
};

// `t` as "2026-12-18 12:00:00 UTC".
std::string UTCText(core::TimePoint t);

// One line for a held release: "tq-mysql-metrics 2.0.0 (bbbbbbbbbbbb) failed
// at verification: <reason>".
std::string HeldText(const HeldRelease& held);

// A fraction in [0, 1), a new one per call, from a generator seeded once.
std::function<double()> RandomFraction();

// Where the supervisor tells what became of the releases it was given: the
// status file, the check-in's task status and the service's events behind
// it. Called on the supervisor's loop; must not wait.
class ReleaseReport {
 public:
  virtual ~ReleaseReport() = default;
  // The releases held back now, after a change (empty: none any more).
  virtual void HeldBack(const std::vector<HeldRelease>& held) = 0;
  // An update that aborted or rolled back, in one text naming each
  // program's failed step and error; said once per update.
  virtual void RolledBack(const std::string& text) = 0;
};

// A report that keeps nothing.
ReleaseReport& NoReleaseReport();

class ReleaseBackoff {
 public:
  // `jitter` gives the random part of each wait, a fraction in [0, 1).
  ReleaseBackoff(core::Clock& clock, std::function<double()> jitter);

  // Records that `release` of `program` failed at `step` for `reason`, and
  // holds it back: `firstWait` (the poll interval) the first time, twice the
  // last wait each further time, at most kBackoffCeiling, plus up to a
  // quarter more.
  const HeldRelease& Failed(const std::string& program, const ReleaseSpec& release, std::string step,
                            std::string reason, core::Duration firstWait);
  // The hold on the release with checksum `sum` while it lasts; none when
  // it never failed or its time is up (it may be tried again).
  const HeldRelease* Held(const std::string& sum) const;
  // The failure remembered for `sum`, held or due; none when it never
  // failed.
  const HeldRelease* Remembered(const std::string& sum) const;
  // Forgets every release whose checksum is not in `named`.
  void KeepOnly(const std::set<std::string>& named);
  // A release that failed has now succeeded.
  void Forget(const std::string& sum) { bySum_.erase(sum); }
  // Every release remembered, by checksum.
  std::vector<HeldRelease> All() const;

 private:
  core::Clock& clock_;
  std::function<double()> jitter_;
  std::map<std::string, HeldRelease> bySum_;
};

}  // namespace tq::warden::supervisor

/*
 * Keeps the record of a self-update on probation in a file, so that it outlives the process that
 * may crash. The calls that change the record lock `mu_`, load the file, alter `state_` and save
 * it, since another copy of the program may have written in between. The old copy calls Begin;
 * each later start calls AtStart, which counts it or asks for a roll-back. Cycles and check-ins
 * then lead to a pass, or RolledBackTo turns the probation into a refusal and a report to be taken
 * once. The private helpers expect the lock to be held already.
 */
#include "warden/app/probation.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/text.h"
#include "lib/log/log.h"

namespace tq::warden::app {
namespace {

using nlohmann::json;

// The evidence keeps this many of the last lines each failed start logged,
// and reads at most this much of the log for them.
constexpr size_t kEvidenceLines = 5;
constexpr std::int64_t kEvidenceBytes = 64 * 1024;
// A state file is a few hundred bytes; anything far larger is not one.
constexpr size_t kStateLimit = 256 * 1024;

std::int64_t unixSeconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Uses gmtime_r, which fills a local buffer, because threads may call at once. 1700000000 gives
// "2023-11-14 22:13:20 UTC", 23 characters, which fits the 32 bytes.
std::string utc(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

json releaseJSON(const supervisor::ReleaseSpec& r) {
  return {{"sum", r.sum}, {"version", r.version}, {"cdnPath", r.cdnPath}};
}

// Throws a JSON exception when a key is missing or is not a string; ProbationFromJSON catches it.
// The keys must match those of releaseJSON.
supervisor::ReleaseSpec releaseFrom(const json& j) {
  return {j.at("sum").get<std::string>(), j.at("version").get<std::string>(), j.at("cdnPath").get<std::string>()};
}

}  // namespace

// Leaves out `probation` and `rolledBack` when they are unset but always writes `refused`, even
// when empty, because the reader requires that key.
std::string ToJSON(const ProbationState& s) {
  json doc = json::object();
  if (s.probation) {
    json starts = json::array();
    for (const auto& st : s.probation->starts)
      starts.push_back({{"pid", st.pid}, {"at", st.at}, {"stopped", st.stopped}, {"log", st.log}});
    doc["probation"] = {{"previous", releaseJSON(s.probation->previous)},
                        {"current", releaseJSON(s.probation->current)},
                        {"since", s.probation->since},
                        {"cycles", s.probation->cycles},
                        {"checkins", s.probation->checkins},
                        {"starts", starts}};
  }
  json refused = json::array();
  for (const auto& r : s.refused) refused.push_back({{"sum", r.sum}, {"version", r.version}, {"reason", r.reason}});
  doc["refused"] = refused;
  if (s.rolledBack) {
    doc["rolledBack"] = {{"from", releaseJSON(s.rolledBack->from)},
                         {"to", releaseJSON(s.rolledBack->to)},
                         {"evidence", s.rolledBack->evidence},
                         {"told", s.rolledBack->told}};
  }
  return doc.dump(2) + "\n";
}

core::Result<ProbationState> ProbationFromJSON(const std::string& text) {
  // With exceptions switched off a syntax error, or an empty text, gives a discarded value.
  // Missing keys and wrong types do throw further down, so the result is a whole state or an
  // error, never a part of one.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Fail("not a self-update state: not a JSON object");
  try {
    ProbationState s;
    if (doc.contains("probation")) {
      const json& p = doc.at("probation");
      ProbationState::OnProbation on;
      on.previous = releaseFrom(p.at("previous"));
      on.current = releaseFrom(p.at("current"));
      on.since = p.at("since").get<std::int64_t>();
      on.cycles = p.at("cycles").get<int>();
      on.checkins = p.at("checkins").get<int>();
      for (const auto& st : p.at("starts")) {
        on.starts.push_back({st.at("pid").get<int>(), st.at("at").get<std::int64_t>(), st.at("stopped").get<bool>(),
                             st.at("log").get<std::int64_t>()});
      }
      s.probation = std::move(on);
    }
    for (const auto& r : doc.at("refused")) {
      s.refused.push_back(
          {r.at("sum").get<std::string>(), r.at("version").get<std::string>(), r.at("reason").get<std::string>()});
    }
    if (doc.contains("rolledBack")) {
      const json& r = doc.at("rolledBack");
      s.rolledBack = ProbationState::RolledBack{releaseFrom(r.at("from")), releaseFrom(r.at("to")),
                                                r.at("evidence").get<std::string>(), r.at("told").get<bool>()};
    }
    return s;
  } catch (const json::exception& e) {
    return core::Fail(std::string("not a self-update state: ") + e.what());
  }
}

Probation::Probation(std::string dir, std::string logFile, const provider::file::Table& files, core::Clock& clock)
    : path_(dir + "/" + kProbationFile), logFile_(std::move(logFile)), files_(files), clock_(clock) {
  std::lock_guard lock(mu_);
  load();
}

ProbationState Probation::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Probation::load() {
  auto file = files_.Open(path_, O_RDONLY | O_NOFOLLOW, 0, 0);
  if (!file) return;
  std::string text;
  char buf[4096];
  // Reading stops at the limit, so an oversized file is cut short rather than taken into memory
  // whole.
  while (text.size() < kStateLimit) {
    auto got = (*file)->Read(buf, sizeof buf);
    if (!got || *got == 0) break;
    text.append(buf, *got);
  }
  (void)(*file)->Close();
  if (auto state = ProbationFromJSON(text)) {
    state_ = std::move(*state);
  } else {
    // Nothing to go on: the next handover starts a new one.
    log::Warnf("ignoring {}: {}", path_, state.error().Message());
  }
}

void Probation::save() {
  // An empty state is kept as no file at all. A roll-back record counts as content even after it
  // was reported, so the file then stays.
  if (!state_.probation && state_.refused.empty() && !state_.rolledBack) {
    (void)files_.Remove(path_);
    return;
  }
  if (auto done = files_.Replace(path_, ToJSON(state_), 0600); !done)
    log::Warnf("unable to keep the self-update state in {}: {}", path_, done.error().Message());
}

void Probation::Begin(const supervisor::ReleaseSpec& previous, const supervisor::ReleaseSpec& current) {
  std::lock_guard lock(mu_);
  load();
  // Replaces any earlier probation: the counts start at zero, the list of starts is empty and the
  // window is measured from now. Refusals are left as they are.
  state_.probation = ProbationState::OnProbation{previous, current, unixSeconds(clock_.Now()), 0, 0, {}};
  save();
}

void Probation::Cancel() {
  std::lock_guard lock(mu_);
  load();
  state_.probation.reset();
  save();
}

StartVerdict Probation::AtStart(const std::function<std::string()>& ownSum, int pid) {
  std::lock_guard lock(mu_);
  load();
  StartVerdict verdict;
  if (!state_.probation) return verdict;
  auto& on = *state_.probation;
  // The digest is asked for only now that a release is known to be on probation. The callback runs
  // under the lock, so it must not call back into this object.
  if (on.current.sum != ownSum()) {
    // Another executable than the one on probation: an operator's, or the
    // previous one put back. Nothing of this probation concerns it.
    state_.probation.reset();
    save();
    return verdict;
  }
  std::vector<size_t> failed;
  for (size_t i = 0; i < on.starts.size(); ++i) {
    if (!on.starts[i].stopped) failed.push_back(i);
  }
  // Stopped starts may lie between the failed ones: with the ends crash, stop, crash, stop, crash,
  // `failed` holds 0, 2 and 4, and the next start rolls back.
  if (static_cast<int>(failed.size()) >= kProbationFailures) {
    const std::int64_t end = logSize();
    std::vector<std::string> parts;
    for (size_t i : failed) {
      const auto& st = on.starts[i];
      // A start's log lines run from the size recorded at its own start to that of the following
      // start, whether that one failed or not; for the last start they run to the present size.
      const std::int64_t to = i + 1 < on.starts.size() ? on.starts[i + 1].log : end;
      std::string part = fmt::format("start at {} (pid {}) ended without a stop asked for", utc(st.at), st.pid);
      if (const std::string lines = lastLines(st.log, to); !lines.empty()) part += "; last lines: " + lines;
      parts.push_back(std::move(part));
    }
    // Nothing is saved on this path and this start is not added, so until RolledBackTo is called
    // another start reaches the same verdict.
    verdict.kind = StartVerdict::Kind::kRollBack;
    verdict.previous = on.previous;
    verdict.evidence = core::Join(parts, " | ");
    return verdict;
  }
  // Recorded as not stopped before the program goes on: a crash gets no chance to write anything,
  // so every start counts as failed until Stopped says otherwise.
  on.starts.push_back({pid, unixSeconds(clock_.Now()), false, logSize()});
  save();
  return verdict;
}

void Probation::RolledBackTo(const supervisor::ReleaseSpec& previous, const std::string& evidence) {
  std::lock_guard lock(mu_);
  load();
  // Without a probation there is nothing to refuse; a repeated call therefore adds no second
  // refusal.
  if (!state_.probation) return;
  const supervisor::ReleaseSpec failed = state_.probation->current;
  state_.refused.push_back({failed.sum, failed.version, evidence});
  state_.rolledBack = ProbationState::RolledBack{failed, previous, evidence, false};
  state_.probation.reset();
  save();
}

std::optional<std::string> Probation::TakeRollBackReport() {
  std::lock_guard lock(mu_);
  load();
  if (!state_.rolledBack || state_.rolledBack->told) return std::nullopt;
  // The flag is saved before the text is handed out, so later calls and later starts get none.
  state_.rolledBack->told = true;
  save();
  return fmt::format("self-update to {} rolled back: {} abnormal ends on probation; back on {} ({}); {}",
                     state_.rolledBack->from.version, kProbationFailures, state_.rolledBack->to.version,
                     state_.rolledBack->to.sum, state_.rolledBack->evidence);
}

void Probation::CycleDone() { counted(&ProbationState::OnProbation::cycles); }

void Probation::CheckedIn() { counted(&ProbationState::OnProbation::checkins); }

// `proof` selects which of the two counters to raise. The pass is decided before the save, so the
// new count and the end of the probation reach the file in one write.
void Probation::counted(int ProbationState::OnProbation::*proof) {
  std::lock_guard lock(mu_);
  load();
  if (!state_.probation) return;
  ++((*state_.probation).*proof);
  passIfProved();
  save();
}

void Probation::passIfProved() {
  const auto& on = *state_.probation;
  const bool longEnough = unixSeconds(clock_.Now()) - on.since >=
                          std::chrono::duration_cast<std::chrono::seconds>(kProbationWindow).count();
  // All three conditions must hold, and they are tested only when a cycle or check-in is counted.
  // After three of each in the first minute, the probation ends with the first one counted 600
  // seconds or more after the handover.
  if (on.cycles >= kProbationCycles && on.checkins >= kProbationCheckins && longEnough) {
    log::Printf("self-update to {} ({}) passed its probation", on.current.version, on.current.sum);
    state_.probation.reset();
  }
}

void Probation::Stopped() {
  std::lock_guard lock(mu_);
  load();
  if (!state_.probation || state_.probation->starts.empty()) return;
  // Only the newest start is marked, as it is the running one; earlier failures keep counting.
  state_.probation->starts.back().stopped = true;
  save();
}

// This query can change the state: asking about a sum that is not refused drops all refusals, so
// call it only with the release the API names at present.
bool Probation::Refused(const std::string& sum, std::string* reason) {
  std::lock_guard lock(mu_);
  load();
  auto found = std::find_if(state_.refused.begin(), state_.refused.end(),
                            [&sum](const ProbationState::Refused& r) { return r.sum == sum; });
  if (found != state_.refused.end()) {
    if (reason != nullptr) *reason = found->reason;
    return true;
  }
  if (!state_.refused.empty()) {
    // The API names another release: the refused ones may be tried again
    // once it names them again.
    state_.refused.clear();
    save();
  }
  return false;
}

std::int64_t Probation::logSize() const {
  if (logFile_.empty()) return -1;
  // O_PATH is enough to ask for the size and needs no read permission on the file.
  auto file = files_.Open(logFile_, O_PATH | O_NOFOLLOW, 0, 0);
  if (!file) return -1;
  auto st = (*file)->Stat();
  (void)(*file)->Close();
  return st ? static_cast<std::int64_t>(st->st_size) : -1;
}

std::string Probation::lastLines(std::int64_t from, std::int64_t to) const {
  // Also covers a log that was truncated or replaced since: a start recorded at 18311 with the
  // file now at 200 bytes yields no lines.
  if (logFile_.empty() || from < 0 || to <= from) return "";
  // A range from 0 to 100000 is narrowed to begin at 34464, its last 65536 bytes, so the first
  // line read may be a fragment.
  from = std::max(from, to - kEvidenceBytes);
  auto file = files_.Open(logFile_, O_RDONLY | O_NOFOLLOW, 0, 0);
  if (!file) return "";
  std::string text;
  if (::lseek((*file)->OsFile(), from, SEEK_SET) == from) {
    std::vector<char> buf(static_cast<size_t>(to - from));
    size_t have = 0;
    // A read may return less than asked for, so it is repeated until the range is full, the file
    // ends or an error occurs; what arrived by then is still used.
    while (have < buf.size()) {
      auto got = (*file)->Read(buf.data() + have, buf.size() - have);
      if (!got || *got == 0) break;
      have += *got;
    }
    text.assign(buf.data(), have);
  }
  (void)(*file)->Close();
  std::vector<std::string> lines;
  for (auto& line : core::Split(text, '\n')) {
    if (!line.empty()) lines.push_back(core::Printable(line));
  }
  // Keeps the newest lines: of eight, the first three go.
  if (lines.size() > kEvidenceLines) lines.erase(lines.begin(), lines.end() - kEvidenceLines);
  return core::Join(lines, " / ");
}

}  // namespace tq::warden::app

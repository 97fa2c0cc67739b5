#pragma once
// A self-update on probation, and the releases of this program refused
// after one failed.
//
// The handover proves that a new copy starts and reports; it does not prove
// that it keeps running. A release that crashes minutes later would be
// started again by the service manager, crash again, and leave the host
// without the one program that could fix it. So a new copy is on probation
// until it has completed two configuration cycles and two check-ins, and at
// least ten minutes have passed since the handover; every start meanwhile
// is counted, and a start that ended without a stop asked for (a crash, a
// fatal error, a kill) is a failure. At the third failure the next start
// puts the previous executable back (kept in the release cache, verified
// by its digest) and runs it; that copy tells the service why, and refuses
// the failed release until the API names another one.
//
// The state is one small file of the program's own, in the private
// download directory beside the release cache, replaced whole (written
// aside, then renamed):
//
//   {"probation": {"previous": {...}, "current": {...}, "since": 1766059200,
//                  "cycles": 1, "checkins": 0,
//                  "starts": [{"pid": 4242, "at": 1766059201, "stopped": false, "log": 18311}]},
//    "refused": [{"sum": "…", "version": "2.0.0", "reason": "…"}],
//    "rolledBack": {"from": {...}, "to": {...}, "evidence": "…", "told": false}}
//
// An operator clears it all by removing the file; a release the API names
// that differs from a refused one clears that refusal.
//
// Threads: any (the start-up, the supervisor's loop and workers, the
// check-in's thread, the shut-down); calls are serialised inside.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "warden/provider/file/file.h"
#include "warden/supervisor/program.h"

namespace tq::warden::app {

inline constexpr int kProbationFailures = 3;
inline constexpr int kProbationCycles = 2;
inline constexpr int kProbationCheckins = 2;
inline constexpr core::Duration kProbationWindow = std::chrono::minutes(10);

// The file's name in the download directory.
// (Not "tq-warden.<…>": the clean-up of the download directory takes those
// for releases.)
inline constexpr const char* kProbationFile = "tq-warden-probation.json";

struct ProbationStart {
  int pid = 0;
  std::int64_t at = 0;    // Unix seconds
  bool stopped = false;   // it ended because it was asked to
  std::int64_t log = -1;  // the log file's size when it started; -1: no log file
};

struct ProbationState {
  struct OnProbation {
    supervisor::ReleaseSpec previous, current;
    std::int64_t since = 0;  // the handover, Unix seconds
    int cycles = 0, checkins = 0;
    std::vector<ProbationStart> starts;
  };
  struct Refused {
    std::string sum, version, reason;
  };
  struct RolledBack {
    supervisor::ReleaseSpec from, to;
    std::string evidence;
    bool told = false;  // the copy put back has sent its event
  };
  std::optional<OnProbation> probation;
  std::vector<Refused> refused;
  std::optional<RolledBack> rolledBack;
};

std::string ToJSON(const ProbationState& state);
core::Result<ProbationState> ProbationFromJSON(const std::string& text);

// What a start must do.
struct StartVerdict {
  enum class Kind { kRun, kRollBack } kind = Kind::kRun;
  // kRollBack: the release to put back, and why (each failed start: its
  // pid, when, and the last lines it logged).
  supervisor::ReleaseSpec previous;
  std::string evidence;
};

class Probation {
 public:
  // `dir`: the download directory (private); `logFile`: this program's log
  // file, "" when it logs elsewhere (the evidence then has no lines).
  Probation(std::string dir, std::string logFile, const provider::file::Table& files, core::Clock& clock);

  // --- the running copy, around a handover ---
  // Before the new copy starts: it will be on probation.
  void Begin(const supervisor::ReleaseSpec& previous, const supervisor::ReleaseSpec& current);
  // The handover failed: nothing is on probation.
  void Cancel();

  // --- every start, before anything else ---
  // Counts this start and says whether to run or to roll back: the start
  // after three failed ones on probation rolls back. `ownSum` gives the
  // digest of the running executable; it is asked for only while a
  // release is on probation.
  StartVerdict AtStart(const std::function<std::string()>& ownSum, int pid);
  // The roll-back is done (the previous executable is in place): the
  // failed release is refused, the state remembers why.
  void RolledBackTo(const supervisor::ReleaseSpec& previous, const std::string& evidence);
  // The copy put back, once: the text of its warning event, or none.
  std::optional<std::string> TakeRollBackReport();

  // --- the copy on probation, as it proves itself ---
  void CycleDone();
  void CheckedIn();
  // A stop asked for (or a handover): the last start does not count as a
  // failure.
  void Stopped();

  // --- the supervisor's self-update ---
  // Whether the release with `sum` is refused; a release the API names
  // that differs from every refused one clears the refusals.
  bool Refused(const std::string& sum, std::string* reason = nullptr);

  ProbationState State() const;

 private:
  void load();
  void save();
  // One more cycle or check-in (`proof`) of the copy on probation.
  void counted(int ProbationState::OnProbation::*proof);
  void passIfProved();
  std::int64_t logSize() const;  // -1: no log file
  std::string lastLines(std::int64_t from, std::int64_t to) const;

  const std::string path_;
  const std::string logFile_;
  const provider::file::Table files_;
  core::Clock& clock_;
  mutable std::mutex mu_;
  ProbationState state_;
};

}  // namespace tq::warden::app

#pragma once
// The coordinated update of the agents' programs: every program that needs
// a new release gets it, or none does. It is a phase of the supervisor's
// configuration cycle, in two steps, each one job of the workers:
//   Retrieving  every needed release is located (from the cache, or
//               downloaded and verified), one after another: downloads are
//               one at a time anyway;
//   Installing  every release is put in place with a backup; then all are
//               kept, or every previous executable is put back.
// A failure in either step ends the update with nothing changed, and the
// result names each program whose release failed and at which step. A
// needed release that failed lately and is held back keeps the whole
// update from starting: nothing is fetched until its time is up.
//
// Threads: Start and the end's callback on the loop's thread; the jobs on
// the workers. The loop, the workers and the programs must outlive the
// update, which must outlive its jobs (the supervisor keeps it until its
// end comes).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/rt/loop.h"
#include "lib/rt/workers.h"
#include "warden/supervisor/backoff.h"
#include "warden/supervisor/program.h"

namespace tq::warden::supervisor {

enum class UpdatePhase { kChecking, kRetrieving, kInstalling, kDone };
const char* PhaseName(UpdatePhase phase);

// A program whose release failed in an update.
struct ProgramFailure {
  std::string program;
  ReleaseSpec release;
  std::string step;  // "download", "verification", "space", "install" or "restore"
  std::string error;
};

struct UpdateResult {
  // The programs whose new executable was installed and kept.
  std::vector<std::string> updated;
  // A release could not be located or installed: nothing changed.
  bool aborted = false;
  // Some releases were in place when one failed, and were put back.
  bool rolledBack = false;
  // Why it aborted: each program whose release failed.
  std::vector<ProgramFailure> failures;
  // It did not start: this needed release failed lately and is held back.
  std::optional<HeldRelease> heldBack;
};

class AgentUpdate : public std::enable_shared_from_this<AgentUpdate> {
 public:
  using Done = std::function<void(const UpdateResult&)>;
  // The hold on a release by its checksum; none when it may be fetched.
  using Held = std::function<const HeldRelease*(const std::string& sum)>;

  // Brings `programs` (by agent name) to the releases `wanted` names; a
  // program without a wanted release is left alone. `held` (may be empty:
  // nothing is held) tells of releases held back.
  static std::shared_ptr<AgentUpdate> Make(std::map<std::string, ReleaseSpec> wanted,
                                           std::map<std::string, ProgramPtr> programs, rt::Loop& loop,
                                           rt::Executor& workers, Held held, Done done);

  // Decides which programs need their release and hands the first step to
  // the workers; `done` runs on the loop at the end (at once when every
  // program is up to date).
  void Start();
  UpdatePhase Phase() const { return phase_; }

 private:
  AgentUpdate(std::map<std::string, ReleaseSpec> wanted, std::map<std::string, ProgramPtr> programs, rt::Loop& loop,
              rt::Executor& workers, Held held, Done done);
  void enter(UpdatePhase next);
  void retrieved(const std::map<std::string, std::string>& located, std::vector<ProgramFailure> failures);
  void finish(UpdateResult result);

  const std::map<std::string, ReleaseSpec> wanted_;
  const std::map<std::string, ProgramPtr> programs_;
  rt::Loop& loop_;
  rt::Executor& workers_;
  Held held_;
  Done done_;
  UpdatePhase phase_ = UpdatePhase::kChecking;
  std::vector<std::string> needed_;
};

}  // namespace tq::warden::supervisor

#pragma once
// The coordinated update of the agents' programs: every program that needs
// a new release gets it, or none does. It is a phase of the supervisor's
// configuration cycle, in two steps, each one job of the workers:
//   Retrieving  every needed release is located (from the cache, or
//               downloaded and verified), one after another: downloads are
//               one at a time anyway;
//   Installing  every release is put in place with a backup; then all are
//               kept, or every previous executable is put back.
// A failure in either step ends the update with nothing changed.
//
// Threads: Start and the end's callback on the loop's thread; the jobs on
// the workers. The loop, the workers and the programs must outlive the
// update, which must outlive its jobs (the supervisor keeps it until its
// end comes).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/rt/loop.h"
#include "lib/rt/workers.h"
#include "warden/supervisor/program.h"

namespace tq::warden::supervisor {

enum class UpdatePhase { kChecking, kRetrieving, kInstalling, kDone };
const char* PhaseName(UpdatePhase phase);

struct UpdateResult {
  // The programs whose new executable was installed and kept.
  std::vector<std::string> updated;
  // A release could not be located or installed: nothing changed.
  bool aborted = false;
};

class AgentUpdate : public std::enable_shared_from_this<AgentUpdate> {
 public:
  using Done = std::function<void(const UpdateResult&)>;

  // Brings `programs` (by agent name) to the releases `wanted` names; a
  // program without a wanted release is left alone.
  static std::shared_ptr<AgentUpdate> Make(std::map<std::string, ReleaseSpec> wanted,
                                           std::map<std::string, ProgramPtr> programs, rt::Loop& loop,
                                           rt::Executor& workers, Done done);

  // Decides which programs need their release and hands the first step to
  // the workers; `done` runs on the loop at the end (at once when every
  // program is up to date).
  void Start();
  UpdatePhase Phase() const { return phase_; }

 private:
  AgentUpdate(std::map<std::string, ReleaseSpec> wanted, std::map<std::string, ProgramPtr> programs, rt::Loop& loop,
              rt::Executor& workers, Done done);
  void enter(UpdatePhase next);
  void retrieved(const std::map<std::string, std::string>& located, bool failed);
  void finish(UpdateResult result);

  const std::map<std::string, ReleaseSpec> wanted_;
  const std::map<std::string, ProgramPtr> programs_;
  rt::Loop& loop_;
  rt::Executor& workers_;
  Done done_;
  UpdatePhase phase_ = UpdatePhase::kChecking;
  std::vector<std::string> needed_;
};

}  // namespace tq::warden::supervisor

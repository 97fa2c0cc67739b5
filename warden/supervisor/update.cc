/*
 * Carries one update through a chain of hops between the loop and the workers: Start picks the
 * programs, a job retrieves their releases, retrieved takes the outcome back on the loop, a second
 * job installs, and finish reports. The jobs work on their own copies and post results back, so
 * phase_ and needed_ change only on the loop and need no lock. Each posted lambda holds a
 * shared_ptr to the update, which keeps it alive between hops.
 */
#include "warden/supervisor/update.h"

#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "lib/log/log.h"

namespace tq::warden::supervisor {

const char* PhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::kChecking: return "Checking";
    case UpdatePhase::kRetrieving: return "Retrieving";
    case UpdatePhase::kInstalling: return "Installing";
    case UpdatePhase::kDone: return "Done";
  }
  return "?";
}

std::shared_ptr<AgentUpdate> AgentUpdate::Make(std::map<std::string, ReleaseSpec> wanted,
                                               std::map<std::string, ProgramPtr> programs, rt::Loop& loop,
                                               rt::Executor& workers, Held held, Done done) {
  // The constructor is private, so make_shared can't reach it; Start needs a shared_ptr owner for
  // shared_from_this.
  return std::shared_ptr<AgentUpdate>(
      new AgentUpdate(std::move(wanted), std::move(programs), loop, workers, std::move(held), std::move(done)));
}

AgentUpdate::AgentUpdate(std::map<std::string, ReleaseSpec> wanted, std::map<std::string, ProgramPtr> programs,
                         rt::Loop& loop, rt::Executor& workers, Held held, Done done)
    : wanted_(std::move(wanted)),
      programs_(std::move(programs)),
      loop_(loop),
      workers_(workers),
      held_(std::move(held)),
      done_(std::move(done)) {}

void AgentUpdate::enter(UpdatePhase next) {
  log::Debugf("agents update: {} -> {}", PhaseName(phase_), PhaseName(next));
  phase_ = next;
}

// Call once: needed_ is appended to and never cleared.
void AgentUpdate::Start() {
  for (const auto& [name, prg] : programs_) {
    auto want = wanted_.find(name);
    if (want == wanted_.end()) {
      log::Debugf("no new specs found for {}", name);
      continue;
    }
    auto needed = prg->NeedsRelease(want->second);
    if (!needed) {
      // A failed check drops only this program; the others go on, and it isn't listed in the
      // result's failures.
      log::Warnf("update of {} refused: {}", name, needed.error().Message());
      continue;
    }
    if (*needed) needed_.push_back(name);
  }
  if (needed_.empty()) {
    log::Print("all agents are up to date");
    return finish({});
  }
  // All or none: one release held back holds the others with it.
  for (const auto& name : needed_) {
    // The first held release in name order is the one reported, and the phase goes straight from
    // kChecking to kDone.
    if (const HeldRelease* held = held_ ? held_(wanted_.at(name).sum) : nullptr) {
      UpdateResult result;
      result.heldBack = *held;
      return finish(std::move(result));
    }
  }
  enter(UpdatePhase::kRetrieving);
  std::vector<std::pair<ProgramPtr, ReleaseSpec>> work;
  for (const auto& name : needed_) work.emplace_back(programs_.at(name), wanted_.at(name));
  workers_.Post([self = shared_from_this(), work = std::move(work)](std::stop_token) {
    std::map<std::string, std::string> located;
    std::vector<ProgramFailure> failures;
    for (const auto& [prg, want] : work) {
      auto got = prg->Retrieve(want);
      if (!got) {
        log::Warn(got.error().Message());
        failures.push_back({prg->Name(), want, FailedStep(got.error(), "download"), got.error().Message()});
        // Going on after a failure lets the result name every release that failed, though one is
        // enough to abort.
        continue;
      }
      located[prg->Name()] = *got;
    }
    self->loop_.Post([self, located = std::move(located), failures = std::move(failures)]() mutable {
      self->retrieved(located, std::move(failures));
    });
  });
}

void AgentUpdate::retrieved(const std::map<std::string, std::string>& located, std::vector<ProgramFailure> failures) {
  if (!failures.empty()) {
    log::Warn("aborting agents update");
    UpdateResult result;
    result.aborted = true;
    result.failures = std::move(failures);
    return finish(std::move(result));
  }
  enter(UpdatePhase::kInstalling);
  log::Print("installing new agents");
  std::vector<std::tuple<ProgramPtr, std::string, ReleaseSpec>> work;
  // No failures means each needed program has an entry in located. That map is keyed by Name(), so
  // Name() must equal the key in programs_, or at() throws.
  for (const auto& name : needed_) work.emplace_back(programs_.at(name), located.at(name), wanted_.at(name));
  workers_.Post([self = shared_from_this(), work = std::move(work)](std::stop_token) {
    // Every release in place first; each holds its program's locks until
    // it is kept or dropped (put back), all on this thread.
    std::vector<std::unique_ptr<Installation>> installed;
    UpdateResult result;
    for (const auto& [prg, file, want] : work) {
      auto done = prg->Install(file, want);
      if (!done) {
        log::Warn(done.error().Message());
        result.failures.push_back({prg->Name(), want, FailedStep(done.error(), "install"), done.error().Message()});
        continue;
      }
      installed.push_back(std::move(*done));
    }
    result.aborted = !result.failures.empty();
    // With three programs and the second failing, two are in place, so both flags are set; if a
    // lone program fails, nothing was in place and only aborted is.
    result.rolledBack = result.aborted && !installed.empty();
    if (!result.aborted) {
      for (auto& i : installed) i->Commit();
      for (const auto& [prg, file, want] : work) result.updated.push_back(prg->Name());
    }
    // Must come before the post: the callback may start at once on the loop, and should find the
    // locks released and the old executables back.
    installed.clear();  // the ones not kept are put back here
    self->loop_.Post([self, result = std::move(result)] { self->finish(result); });
  });
}

void AgentUpdate::finish(UpdateResult result) {
  enter(UpdatePhase::kDone);
  // Runs after the phase is kDone, so a callback that asks Phase() sees the end.
  if (done_) done_(result);
}

}  // namespace tq::warden::supervisor

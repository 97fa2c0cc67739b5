#pragma once
// What a discovery round may still do. A server on this machine may accept
// a probe and never answer it; many such servers would keep a round going
// for minutes. So every round has a time budget, the service holds its
// round while the supervisor lists its agents, and ends it when the service
// stops. Drivers ask before each step (each driver, each candidate process,
// each binding probed), and a probe's waits end as soon as the round is
// over. A round also carries the process table its drivers search: the
// service that runs the rounds is built with it once the host is known, so
// no driver holds a table that could change under it.

#include <chrono>
#include <memory>
#include <mutex>

#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/core/time.h"
#include "warden/provider/ps/ps.h"

namespace tq::warden::discovery {

// A round normally takes well under a second: its drivers read the process
// table and ask the servers a question each. This is far beyond that and
// far below the default interval between rounds (ten minutes).
inline constexpr core::Duration kRoundBudget = std::chrono::seconds(60);

// "discovery round cut short": a probe that the round's end interrupted.
extern const core::Error ErrRoundOver;

// Holds a service's rounds from Hold to Release: they wait before their
// next step. Hold and Release never wait themselves.
class RoundHold {
 public:
  RoundHold();
  void Hold();
  void Release();
  // Fired while released; a held round waits for it.
  core::Notification Released() const;

 private:
  mutable std::mutex mu_;
  core::Notification released_;
};

class Round {
 public:
  // A round that nothing limits, holds or ends (a driver run on its own),
  // over the real process table.
  Round();
  // `budgetSpent` fires when the round's time is up, `stopping` when the
  // service stops; `hold` (may be null) holds the round; the drivers search
  // `processes`.
  Round(core::Notification budgetSpent, core::Notification stopping, std::shared_ptr<const RoundHold> hold,
        provider::ps::Table processes = provider::ps::Table::Default());

  const provider::ps::Table& Processes() const { return processes_; }

  // Start nothing more: the budget is spent or the service is stopping.
  bool Over() const { return budgetSpent_.Fired() || stopping_.Fired(); }
  bool OutOfTime() const { return budgetSpent_.Fired(); }
  bool Stopping() const { return stopping_.Fired(); }
  // Before a step: waits while the round is held; true when the step may go
  // ahead, false when the round is over.
  bool Proceed() const;
  // Waits while the round is held, whatever its budget; false when the
  // service is stopping. What a round found is registered after it.
  bool Unheld() const;
  // Waits for `other` or the round's end, whichever comes first; true when
  // `other` is ready. For a driver's own waits.
  bool Await(const core::Waitable& other) const;

 private:
  core::Notification budgetSpent_, stopping_;
  std::shared_ptr<const RoundHold> hold_;
  provider::ps::Table processes_ = provider::ps::Table::Default();
};

}  // namespace tq::warden::discovery

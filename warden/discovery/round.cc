/*
 * Decides whether a discovery step may start and how long it may block. Round waits on a copy of
 * RoundHold's current release signal together with its own budget and stop signals, then checks
 * afresh which condition holds.
 */
#include "warden/discovery/round.h"

#include "lib/core/waitable.h"

namespace tq::warden::discovery {

const core::Error ErrRoundOver = core::Error::Fixed("discovery round cut short");

RoundHold::RoundHold() { released_.Fire(); }

void RoundHold::Hold() {
  std::lock_guard lock(mu_);
  // Only a fired notification is replaced: swapping an unfired one on a repeated Hold would strand
  // rounds already waiting on it.
  if (released_.Fired()) released_ = core::Notification();
}

void RoundHold::Release() {
  std::lock_guard lock(mu_);
  released_.Fire();
}

core::Notification RoundHold::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

Round::Round() = default;

Round::Round(core::Notification budgetSpent, core::Notification stopping, std::shared_ptr<const RoundHold> hold,
             provider::ps::Table processes)
    : budgetSpent_(std::move(budgetSpent)),
      stopping_(std::move(stopping)),
      hold_(std::move(hold)),
      processes_(std::move(processes)) {}

bool Round::Proceed() const {
  // Each turn ends with one of the three signals fired.
  while (!Over()) {
    if (!hold_) return true;
    const core::Notification released = hold_->Released();
    if (released.Fired()) return true;
    // Looping fetches the notification again, so a new Hold right after a release still holds the
    // round.
    core::WaitAny({&budgetSpent_, &stopping_, &released});
  }
  return false;
}

bool Round::Await(const core::Waitable& other) const { return core::WaitAny({&other, &budgetSpent_, &stopping_}) == 0; }

bool Round::Unheld() const {
  while (!Stopping()) {
    if (!hold_) return true;
    const core::Notification released = hold_->Released();
    if (released.Fired()) return true;
    core::WaitAny({&stopping_, &released});
  }
  return false;
}

}  // namespace tq::warden::discovery

#pragma once
// Start-up's one way to try again: every start-up step that retries (reaching
// the API, the host lookup, the registration, the agent listing) runs its
// tries through a Retry, so each pause waits on the clock and ends at once
// when a signal stops the start-up.

#include <functional>
#include <utility>
#include <variant>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/core/time.h"

namespace tq::warden::app {

// The start-up was stopped (by a signal) before the step succeeded.
extern const core::Error ErrStartupStopped;  // "start-up stopped"

// What one try asks for next.
struct TryAgain {
  core::Duration after{};  // zero: at once
};
template <class T>
using Attempt = std::variant<core::Result<T>, TryAgain>;

class Retry {
 public:
  // `pause` waits and answers false when the start-up was stopped
  // meanwhile; `stopped` tells whether it is.
  Retry(std::function<bool(core::Duration)> pause, std::function<bool()> stopped)
      : pause_(std::move(pause)), stopped_(std::move(stopped)) {}

  // Pauses on `clock` until `stop` fires.
  static Retry Until(core::Clock& clock, core::Notification stop) {
    return Retry([&clock, stop](core::Duration d) { return !stop.WaitFor(clock, d); }, [stop] { return stop.Fired(); });
  }

  bool Stopped() const { return stopped_(); }

  // Calls `attempt` with the try's number (from 1) until it gives a result,
  // pausing where it asks to; ErrStartupStopped once the start-up is stopped.
  template <class T>
  core::Result<T> Run(const std::function<Attempt<T>(int)>& attempt) const {
    for (int number = 1;; ++number) {
      if (Stopped()) return core::Fail(ErrStartupStopped);
      Attempt<T> outcome = attempt(number);
      if (auto* done = std::get_if<core::Result<T>>(&outcome)) return std::move(*done);
      core::Duration after = std::get<TryAgain>(outcome).after;
      if (after > core::Duration::zero() && !pause_(after)) return core::Fail(ErrStartupStopped);
    }
  }

 private:
  std::function<bool(core::Duration)> pause_;
  std::function<bool()> stopped_;
};

}  // namespace tq::warden::app

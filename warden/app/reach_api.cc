/*
 * Pings the API through the caller's Retry and turns the result into a ReachOutcome: reached,
 * stopped by a signal, or failed with an error text. The lambda answers each failed ping with a
 * final error, a pause or an immediate new try.
 */
#include "warden/app/reach_api.h"

#include <fmt/format.h>

#include "lib/log/log.h"

namespace tq::warden::app {

ReachOutcome ReachAPI(const ReachSettings& settings, const ReachSteps& steps, const Retry& retry) {
  const std::int64_t retries = settings.startedByPreviousCopy ? 0 : settings.retries;
  ReachOutcome out;
  auto reached = retry.Run<bool>([&](int attempt) -> Attempt<bool> {
    out.tries = attempt;
    auto st = steps.ping();
    if (st) return true;
    const std::string& why = st.error().Message();
    // Tested before the retry limit, so a second try follows the switch even with 0 retries.
    if (!out.resolverForced && why.find("Invalid value for ai_flags") != std::string::npos) {
      steps.forceBuiltinResolver();
      out.resolverForced = true;
      log::Print("the system resolver refused the lookup; the built-in DNS resolver is now forced");
      return TryAgain{};
    }
    // Tries count from 1: retries = 3 fails on the fourth.
    if (attempt > retries) return core::Fail(fmt::format("error reaching API: {}", why));
    return TryAgain{settings.interval};
  });
  if (!reached) {
    if (reached.error().Is(ErrStartupStopped)) {
      out.stopped = true;
      return out;
    }
    out.error = reached.error().Message();
    if (!settings.startedByPreviousCopy) steps.printError(out.error + "\n");
    log::Warn(out.error);
    return out;
  }
  out.reached = true;
  if (out.tries > 1 || settings.startedByPreviousCopy)
    log::Printf("reached the API at try {} (built-in resolver forced: {})", out.tries, out.resolverForced);
  return out;
}

}  // namespace tq::warden::app

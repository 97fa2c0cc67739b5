/*
 * Calls a function again and again until it returns normally, counting each exception as a panic.
 * The time between panics feeds a moving average of their rate, and once that rate has stayed
 * above the limit for the whole timeout, the loop ends by throwing GiveUp. Until then each panic
 * may be logged and followed by a delay. All bookkeeping is local to one call.
 */
#include "lib/robust/robust.h"

#include <cxxabi.h>
#include <unistd.h>

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "lib/ewma/ewma.h"
#include "lib/log/log.h"
#include "lib/robust/panic.h"

namespace tq::robust {
namespace {

using Seconds = std::chrono::duration<double>;

// Date-stamped lines on standard error, one write each.
void defaultLogger(std::string_view text) {
  std::string line = fmt::format("{} {}", log::LocalDateTime(core::SystemClock().Now()), text);
  if (line.back() != '\n') line += '\n';
  (void)log::FdWriter(STDERR_FILENO)->Write(line);
}

// "2023-08-28 12:38:05.25 +0200 CEST": local time with the fraction of the
// second trimmed of trailing zeros.
std::string timeText(core::TimePoint t) {
  // Rounding down, not towards zero, keeps `nanos` from going negative for times before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char date[32], zone[48];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string fraction;
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns gives ".050000000", trimmed to
    // ".05".
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}{} {}", date, fraction, zone);
}

}  // namespace

// Returns how many times `work` threw before it succeeded, 0 if it never did. A zero rate limit or
// timeout selects the default of one per second or one second.
int Run(const std::function<void()>& work, const RunOptions& options) {
  const double rateLimit = options.RateLimit == 0 ? 1.0 : options.RateLimit;
  const core::Duration timeout =
      options.Timeout == core::Duration::zero() ? core::Duration(std::chrono::seconds(1)) : options.Timeout;
  const auto& logger = options.Logger ? options.Logger : std::function<void(std::string_view)>(defaultLogger);
  core::Clock& clock = options.Clock != nullptr ? *options.Clock : core::SystemClock();

  auto average = ewma::NewMovingAverage(Seconds(timeout).count());
  int panics = 0;
  core::TimePoint lastPanic = clock.Now();
  core::TimePoint excessStart{};
  bool belowLimit = true;
  bool withinTimeout = true;

  while (true) {
    std::exception_ptr panic;
    try {
      work();
      return panics;
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must keep unwinding
    } catch (...) {
      panic = std::current_exception();
    }

    ++panics;
    core::TimePoint now = clock.Now();
    double elapsed = Seconds(now - lastPanic).count();
    // Two panics at the same clock reading give no rate, so the average and both flags stay as
    // they were.
    if (elapsed > 0) {
      average->Add(1 / elapsed);
      if (average->Value() > rateLimit) {
        // Only the first panic above the limit starts the timeout. By default, an excess starting
        // at 10 s tolerates a panic at 10.5 s but not at 11 s; dropping to the limit in between
        // starts afresh.
        if (belowLimit) excessStart = now;
        withinTimeout = now < excessStart + timeout;
        belowLimit = false;
      } else {
        belowLimit = true;
      }
    }
    lastPanic = now;

    if (!belowLimit && !withinTimeout) {
      throw GiveUp(fmt::format("giving up after {} errors at {:.2f}/sec since {}", panics, average->Value(),
                               timeText(excessStart)));
    }
    if (options.PrintStack) logger(fmt::format("[robust] {}\n{}", PanicText(panic), StackTrace()));
    // The delay counts in the next interval, so it also lowers the measured rate.
    if (options.RetryDelay > core::Duration::zero()) clock.Sleep(options.RetryDelay);
  }
}

}  // namespace tq::robust

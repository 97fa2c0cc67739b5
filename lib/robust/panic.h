#pragma once
// Reporting panics: the text of a caught exception, stack traces, and the
// last net of the entry point that turns a panic into a logged stack trace
// and exit status 125.

#include <exception>
#include <string>

#include "lib/core/time.h"
#include "lib/log/source_location.h"

namespace tq::robust {

inline constexpr int kPanicExitStatus = 125;
// How long the report of a top-level panic may take before the process ends
// anyway (a log write could hang).
inline constexpr core::Duration kPanicWatchdog = std::chrono::seconds(5);

// what() of a std::exception, a thrown text as it is, else "unknown exception".
std::string PanicText(const std::exception_ptr& panic);

// The calling thread's stack, one frame per line ("#n binary(function+off)
// [address]", names demangled), without StackTrace itself and the `skip`
// frames above it. Function names need -rdynamic, which tq_robust passes on
// to the executables linking it.
std::string StackTrace(int skip = 0);

// Every thread's stack ("thread <tid>:" and its frames as StackTrace writes
// them), for a report of a process that stopped making progress. Each
// thread is interrupted by a real-time signal to record its own stack;
// threads that do not answer within `wait` are listed without frames. A
// blocking call that such a signal interrupts may return EINTR.
std::string AllThreadStacks(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

// For the entry point's top-level catch:
//   catch (...) { tq::robust::CatchPanic(std::current_exception()); }
// Returns at once when `panic` is null. Otherwise arms a watchdog that ends
// the process with status 125 after kPanicWatchdog (a SIGALRM from the
// kernel: no thread of ours has to be able to run), logs
// "[FATAL] pid[N] PANIC: <what> <stack>" (unless the level is DISABLED) and
// ends the process with status 125 through log::Exit.
void CatchPanic(const std::exception_ptr& panic, const log::SourceLocation& loc = log::SourceLocation::current());

// Makes an exception that escapes any thread (std::terminate with an active
// exception) end the process the way CatchPanic does; a terminate without one
// still aborts.
void InstallTerminateHandler();

}  // namespace tq::robust

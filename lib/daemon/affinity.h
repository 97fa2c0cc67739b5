#pragma once
// The program runs its own code on one processor: at start it confines itself
// to a single CPU of its allowed set, and every child it starts gets the full
// original set back before it executes, so agents are never confined with us.

#include "lib/core/error.h"

namespace tq::daemon {

// Restricts the calling thread, and every thread it creates from now on, to
// the highest-numbered CPU of its allowed set (CPU 0 usually carries more
// interrupt load), remembering the original set. Call it before any other
// thread exists: threads started earlier keep their own masks. Calling it
// again keeps the set remembered the first time.
core::Status LimitToOneProcessor();

// Gives the calling process the set remembered by LimitToOneProcessor; does
// nothing when nothing was remembered. Async-signal-safe (one system call on
// memory prepared beforehand), so it may run between fork and exec. Returns 0
// or the errno value of the failure.
int RestoreOriginalAffinity();

}  // namespace tq::daemon

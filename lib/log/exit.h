#pragma once
// How the log library ends the process (Fatal, and the top-level panic net of
// lib/robust). One replaceable operation: the entry point can route it through
// its own exit slot, and tests replace it with one that throws so the
// "process end" unwinds back into the test.

#include <functional>

namespace tq::log {

using ExitFunc = std::function<void(int status)>;

// Ends the process with `status` through the installed operation. Should an
// installed operation return, the process ends anyway.
[[noreturn]] void Exit(int status);

// Installs `exit` for its lifetime and then restores the previous operation.
// An empty function means the default: flush stdio, then _exit(status), which
// skips static destructors while other threads may still be running.
class ScopedExit {
 public:
  explicit ScopedExit(ExitFunc exit);
  ~ScopedExit();
  ScopedExit(const ScopedExit&) = delete;
  ScopedExit& operator=(const ScopedExit&) = delete;

  // The operation it replaced (empty: the default), for an `exit` that adds
  // a step and then ends the process as before.
  const ExitFunc& Previous() const { return previous_; }

 private:
  ExitFunc previous_;
};

}  // namespace tq::log

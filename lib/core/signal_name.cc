#include "lib/core/signal_name.h"

#include <signal.h>

#include <fmt/format.h>

namespace tq::core {

std::string SignalName(int sig) {
  static const struct {
    int sig;
    const char* name;
  } kNames[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "stack fault"},
#endif
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
#ifdef SIGPWR
      {SIGPWR, "power failure"},
#endif
      {SIGSYS, "bad system call"},
  };
  for (const auto& n : kNames)
    if (n.sig == sig) return n.name;
  return fmt::format("signal {}", sig);
}

}  // namespace tq::core

#include "lib/core/signal_name.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace tq::core {
namespace {

TEST(SignalName, UsualDescriptions) {
  struct Case {
    int sig;
    const char* want;
  } cases[] = {
      {SIGHUP, "hangup"},          {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},           {SIGABRT, "aborted"},
      {SIGKILL, "killed"},         {SIGSEGV, "segmentation fault"},
      {SIGPIPE, "broken pipe"},    {SIGTERM, "terminated"},
      {SIGCHLD, "child exited"},   {SIGSTOP, "stopped (signal)"},
      {SIGSYS, "bad system call"}, {0, "signal 0"},
      {-3, "signal -3"},           {64, "signal 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(SignalName(c.sig), c.want);
  }
}

}  // namespace
}  // namespace tq::core

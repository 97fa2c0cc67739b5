#include "warden/app/pidfile.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "lib/log/exit.h"
#include "lib/log/log.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::warden::app {
namespace {

struct ExitCalled {
  int status;
};

// Whatever ends the run once the pid file is written, no pid file of a dead
// process is left for the service manager and tq-warden-status to trust.
TEST(PidfileGuard, RemovesThePidFileOnEveryWayOutButLeavesAnotherCopysFile) {
  testing::TempDir dir{"pidfile"};
  const auto files = provider::file::Table::Default();
  const std::string path = PidfilePath(dir.Path() + "/run", "tq-warden");
  const int self = ::getpid();
  struct Case {
    const char* name;
    int writtenPid;             // the pid the file names when the run ends
    std::function<void()> end;  // how the run ends, with the guard alive
    bool removed;
  } cases[] = {
      {"a return", self, [] {}, true},
      {"a failure that unwinds", self, [] { throw std::runtime_error("boom"); }, true},
      // A deactivated account: "unauthorized" logged as FATAL, exit 1.
      {"a FATAL log call", self, [] { log::Fatal("unauthorized"); }, true},
      {"after a handover to a new copy", self + 1, [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    log::ScopedExit exit([](int status) { throw ExitCalled{status}; });
    ASSERT_OK(WriteCustomPidfile(files, path, self));
    int status = -1;
    try {
      const PidfileGuard guard(files, path, self);
      if (c.writtenPid != self) {
        ASSERT_OK(WriteCustomPidfile(files, path, c.writtenPid));
      }
      c.end();
    } catch (const ExitCalled& e) {
      status = e.status;
    } catch (const std::runtime_error&) {
    }
    if (std::string(c.name) == "a FATAL log call") {
      EXPECT_EQ(status, 1) << "ends as a FATAL call ends";
    }
    EXPECT_EQ(std::filesystem::exists(path), !c.removed);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace tq::warden::app

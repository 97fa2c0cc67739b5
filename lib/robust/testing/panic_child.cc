// Panics at the top level the way the entry point would meet a panic, so
// panic_test can check the real exit status and report of a process.
//   panic_child throw      an exception reaches main's catch
//   panic_child disabled   the same at level DISABLED: no report
//   panic_child hang       the report's write never returns: the watchdog ends it (after
//                          kPanicWatchdog of real time)
//   panic_child thread     an exception escapes another thread
//   panic_child none       CatchPanic without a panic returns

#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "lib/core/notification.h"
#include "lib/log/log.h"
#include "lib/robust/panic.h"

namespace {

using namespace std::chrono_literals;

// A writer that blocks for ever, like a log write to a stuck pipe.
class hangingWriter final : public tq::log::Writer {
 public:
  tq::core::Result<std::size_t> Write(std::string_view) override {
    tq::core::Notification().Wait();
    return 0;
  }
};

[[noreturn]] void boom() { throw std::runtime_error("boom"); }

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "throw";
  try {
    if (mode == "disabled") tq::log::SetLevel(tq::log::LogLevel::Disabled);
    if (mode == "hang") tq::log::SetDestination({std::make_shared<hangingWriter>(), false});
    if (mode == "thread") {
      tq::robust::InstallTerminateHandler();
      std::thread([] { boom(); }).join();
    }
    if (mode == "none") {
      tq::robust::CatchPanic(nullptr);
      return 0;
    }
    boom();
  } catch (...) {
    tq::robust::CatchPanic(std::current_exception());
  }
  return 0;
}

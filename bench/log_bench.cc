// What a log call costs: a call below the current level must stay at a few
// nanoseconds (one load and a compare, no formatting), so DEBUG calls can
// stay in hot paths; an enabled call formats and writes one line.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "lib/log/log.h"

namespace {

using tq::log::LogLevel;

// Points the logger at /dev/null at `level` for one benchmark.
class NullLog {
 public:
  explicit NullLog(LogLevel level) : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    previous_ = tq::log::SetDestination({tq::log::FdWriter(fd_), true});
    tq::log::SetLevel(level);
  }
  ~NullLog() {
    tq::log::SetLevel(LogLevel::Info);
    tq::log::SetDestination(std::move(previous_));
    ::close(fd_);
  }

 private:
  int fd_;
  tq::log::Destination previous_;
};

void BM_DebugfSuppressed(benchmark::State& state) {
  NullLog log(LogLevel::Info);
  std::string host = "db-1.example.com";
  int i = 0;
  for (auto _ : state) {
    tq::log::Debugf("probe {} on {} took {}ms", i++, host, 1.25);
  }
}
BENCHMARK(BM_DebugfSuppressed);

void BM_DebugfEnabledToDevNull(benchmark::State& state) {
  NullLog log(LogLevel::Debug);
  std::string host = "db-1.example.com";
  int i = 0;
  for (auto _ : state) {
    tq::log::Debugf("probe {} on {} took {}ms", i++, host, 1.25);
  }
}
BENCHMARK(BM_DebugfEnabledToDevNull);

void BM_PrintEnabledToDevNull(benchmark::State& state) {
  NullLog log(LogLevel::Info);
  for (auto _ : state) {
    tq::log::Print("supervisor started");
  }
}
BENCHMARK(BM_PrintEnabledToDevNull);

}  // namespace

BENCHMARK_MAIN();

// A stand-in for a new copy of the program, started by handoff_test through
// the real restart. It first checks what it was handed, as a new copy does
// (marker, environment, lock file at descriptor 3), then behaves as its
// arguments say:
//
//   --mode=report     the real child half of the handshake (the default)
//   --mode=sum-only   reports only the MD5 checksum, as older copies did
//   --mode=silent     never reports (waits to be killed, 30 s at most)
//   --mode=exit       exits with status 3 without reporting
//   --report-version=V   the version it reports
//   --say=TEXT        writes TEXT on its standard output and error first
//   --pidfile=PATH    the pid file a parent that accepts the report writes
//
// Exit statuses 20 and 21: it was not started as a new copy, or descriptor 3
// is not the lock file.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "lib/digest/digest.h"
#include "lib/wire/stream.h"
#include "warden/app/handoff.h"
#include "warden/provider/tables.h"

namespace {

using namespace tq;
using namespace tq::warden;

constexpr int kNotStarted = 20;
constexpr int kNoLock = 21;

std::string hexSum(provider::ps::Process& self, digest::HashPtr hash) {
  auto sum = self.Sum(*hash);
  return sum ? digest::Hex(*sum) : std::string();
}

int reportSumOnly(const provider::Tables& tables, const std::string& version, bool foreground) {
  auto self = tables.ps.FindProcess(tables.ps.Getpid());
  if (!self) return 1;
  app::ProgramSpec report{hexSum(**self, digest::NewMD5()), "", version};
  if (!wire::RecordWriter(foreground ? 4 : 6).Write(report)) return 1;
  char discard[64];
  while (::read(foreground ? 5 : 7, discard, sizeof discard) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "report", version, say, pidfile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&arg](std::string_view flag) { return std::string(arg.substr(flag.size())); };
    if (arg.starts_with("--mode=")) mode = value("--mode=");
    if (arg.starts_with("--report-version=")) version = value("--report-version=");
    if (arg.starts_with("--say=")) say = value("--say=");
    if (arg.starts_with("--pidfile=")) pidfile = value("--pidfile=");
  }

  const provider::Tables tables;
  const app::StartedBy started = app::StartedBySupervisor(tables.env, tables.ps);
  if (!started.supervisor || started.replaced) return kNotStarted;
  const bool foreground = tables.env.Getenv("TQ_FOREGROUND") == "true";
  auto lock = app::LockFromParent(tables.file, tables.env.Getenv("TQ_LOCK_DIR"), "tq-warden");
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().Message().c_str());
    return kNoLock;
  }
  if (!say.empty()) {
    std::printf("%s\n", say.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", say.c_str());
  }

  if (mode == "exit") return 3;
  if (mode == "silent") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (mode == "sum-only") return reportSumOnly(tables, version, foreground);
  return app::SyncWithParent(tables, version, foreground, pidfile) ? 0 : 1;
}

// tq-warden-status: whether tq-warden on this machine is healthy, from the
// status file it keeps beside its pid file. It reads files only: it needs no
// privileges and never contacts the API.
//
//   tq-warden-status [--json] [--pid-dir=DIR]
//
// Exit status 0 when the daemon runs and its last check-in succeeded, 1
// otherwise, 2 for bad options.

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/tq-warden-status/report.h"

namespace {

// The daemon's own default; the package's service unit uses /run, which
// /var/run leads to.
constexpr std::string_view kDefaultPidDir = "/var/run";

bool readFile(const std::string& path, std::string& into) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  into = text.str();
  return true;
}

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string pidDir(kDefaultPidDir);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json" || arg == "-json") {
      json = true;
    } else if (arg.starts_with("--pid-dir=") || arg.starts_with("-pid-dir=")) {
      pidDir = std::string(arg.substr(arg.find('=') + 1));
    } else {
      std::fprintf(stderr, "usage: tq-warden-status [--json] [--pid-dir=DIR]\n");
      return 2;
    }
  }
  const std::string statusPath = pidDir + "/" + std::string(tq::status::kFileName);
  std::string text;
  if (!readFile(statusPath, text)) {
    std::fprintf(stderr, "tq-warden-status: no status file at %s (has tq-warden run with --pid-dir=%s?)\n",
                 statusPath.c_str(), pidDir.c_str());
    return 1;
  }
  auto status = tq::status::FromJSON(text);
  if (!status) {
    std::fprintf(stderr, "tq-warden-status: %s: %s\n", statusPath.c_str(), status.error().Message().c_str());
    return 1;
  }
  tq::wardenstatus::Reading reading;
  reading.status = *status;
  reading.now = static_cast<std::int64_t>(::time(nullptr));
  // The pid file goes when the program ends; the status file stays.
  std::string pidText;
  reading.running =
      readFile(pidDir + "/tq-warden.pid", pidText) && std::atoi(pidText.c_str()) == status->pid && alive(status->pid);
  std::fputs((json ? tq::wardenstatus::JSON(reading) : tq::wardenstatus::Table(reading)).c_str(), stdout);
  return tq::wardenstatus::Healthy(reading) ? 0 : 1;
}

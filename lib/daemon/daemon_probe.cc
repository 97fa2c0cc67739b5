// A program for the daemon tests to start and examine.
//
//   daemon_probe detach <lock file> <report file> [arguments…]
//     Locks the lock file, detaches with capture on and the lock file handed
//     on, and in the daemon writes what it finds into the report file.
//   daemon_probe report <report file>
//     Writes its descriptors, session, CPU set, signal mask and environment.
//
// Reports are "key=value" lines, written under a temporary name and renamed so
// that a reader never sees half of one.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/daemon/daemon.h"

namespace {

std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("error: ") + std::strerror(errno) : std::string(buf, static_cast<size_t>(n));
}

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "unset" : std::string("set:") + value;
}

bool writeReport(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Polls `ready` every few milliseconds for at most five seconds.
template <class F>
bool awaitCondition(F ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Writes `line` to descriptor `fd` and reads it back from `reader`, without
// ever blocking: a broken capture shows as a missing line, not a hang.
std::string echoThrough(int fd, int reader, const std::string& line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
  char buf[256];
  ssize_t n = read(reader, buf, sizeof buf);
  if (n <= 0) return "nothing";
  std::string got(buf, static_cast<size_t>(n));
  if (!got.empty() && got.back() == '\n') got.pop_back();
  return got;
}

int detach(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string lockPath = argv[2];
  const std::string reportPath = argv[3];

  tq::daemon::DetachSpec attr;
  attr.programName = "tq-probe";
  attr.captureOutput = true;
  attr.files.resize(1);
  const tq::daemon::DaemonOps ops = tq::daemon::DefaultDaemonOps();
  if (tq::daemon::Stage(ops) == 0) {
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      std::fprintf(stderr, "can't lock %s: %s\n", lockPath.c_str(), std::strerror(errno));
      return 3;
    }
    attr.files[0] = {fd, lockPath};
  }
  auto outputs = tq::daemon::MakeDaemon(attr, ops);
  if (!outputs) {
    std::fprintf(stderr, "couldn't daemonize: %s\n", outputs.error().Message().c_str());
    return 1;
  }

  std::ostringstream r;
  // Once stage 1 has gone and the test has reaped stage 0, only this process
  // can be holding the lock. Stage 1 led the session, so its pid is the
  // session id, and this process is its child until it exits.
  r << "parent_gone=" << awaitCondition([] { return getppid() != getsid(0); }) << "\n";
  r << "go=" << awaitCondition([&] { return access((reportPath + ".go").c_str(), F_OK) == 0; }) << "\n";

  r << "stage=" << tq::daemon::Stage(ops) << "\n";
  char cwd[4096];
  r << "cwd=" << (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "error") << "\n";
  mode_t mask = umask(022);
  umask(mask);
  r << "umask=" << std::oct << mask << std::dec << "\n";
  r << "fd0=" << linkTarget("/proc/self/fd/0") << "\n";
  r << "fd3=" << linkTarget("/proc/self/fd/3") << "\n";
  r << "file0=" << attr.files[0].fd << " " << attr.files[0].name << "\n";
  r << "fd3_cloexec=" << ((fcntl(3, F_GETFD) & FD_CLOEXEC) != 0) << "\n";
  int fresh = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  bool busy = fresh >= 0 && flock(fresh, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (fresh >= 0) close(fresh);
  r << "lock_busy=" << busy << "\n";
  r << "stage_var=" << envText("__DAEMON_STAGE") << "\n";
  r << "fd3_var=" << envText("__DAEMON_FD_3") << "\n";
  r << "pid=" << getpid() << "\n";
  r << "sid=" << getsid(0) << "\n";
  r << "argv=";
  for (int i = 0; i < argc; ++i) r << (i > 0 ? " " : "") << argv[i];
  r << "\n";
  if (outputs->stdoutReader && outputs->stderrReader) {
    r << "readers=" << outputs->stdoutReader->fd << " " << outputs->stdoutReader->name << " "
      << outputs->stderrReader->fd << " " << outputs->stderrReader->name << "\n";
    r << "stdout=" << echoThrough(1, outputs->stdoutReader->fd, "out from the daemon\n") << "\n";
    r << "stderr=" << echoThrough(2, outputs->stderrReader->fd, "err from the daemon\n") << "\n";
  }
  return writeReport(reportPath, r.str()) ? 0 : 1;
}

std::string procStatusField(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      size_t start = line.find_first_not_of(" \t", field.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "missing";
}

int report(int argc, char** argv) {
  if (argc < 3) return 2;
  std::ostringstream r;
  // Listed before the report file is opened, which would show up otherwise.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  std::string fds;
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
    fds +=
        std::string(fds.empty() ? "" : ",") + e->d_name + ">" + linkTarget(std::string("/proc/self/fd/") + e->d_name);
  }
  closedir(dir);
  r << "fds=" << fds << "\n";
  r << "pid=" << getpid() << "\n";
  r << "sid=" << getsid(0) << "\n";
  char cwd[4096];
  r << "cwd=" << (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "error") << "\n";
  cpu_set_t set;
  CPU_ZERO(&set);
  r << "cpus=" << (sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1) << "\n";
  r << "sigblk=" << procStatusField("SigBlk") << "\n";
  r << "probe_var=" << envText("PROBE_VAR") << "\n";
  r << "argv=";
  for (int i = 0; i < argc; ++i) r << (i > 0 ? " " : "") << argv[i];
  r << "\n";
  return writeReport(argv[2], r.str()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "detach") return detach(argc, argv);
  if (mode == "report") return report(argc, argv);
  std::fprintf(stderr, "usage: daemon_probe detach <lock> <report> [args…] | report <report>\n");
  return 2;
}

/*
 * Wraps the libc calls and /proc files that daemonization needs and puts them into one table of
 * callable slots. The environment and /proc wrappers return their failures as core errors that
 * name the call, so users of the table need not look at errno. The wrappers keep no state; each
 * call of DefaultDaemonOps builds a new table, so replacing a slot changes that table alone.
 */
#include "lib/daemon/ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tq::daemon {

namespace {

std::optional<std::string> getenvOs(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer getenv returned.
  return std::string(value);
}

core::Status setenvOs(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return core::Fail(core::Error::FromErrno("setenv", errno));
  return core::Ok();
}

core::Status unsetenvOs(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return core::Fail(core::Error::FromErrno("unsetenv", errno));
  return core::Ok();
}

core::Result<std::string> executableOs() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return core::Fail(core::Error::FromErrno("readlink /proc/self/exe", errno));
  // readlink does not report truncation, so a result that fills all 4096 bytes is treated as cut
  // off; 4095 bytes is the longest path accepted.
  if (static_cast<size_t>(n) == path.size()) return core::Fail("readlink /proc/self/exe: path too long");
  path.resize(static_cast<size_t>(n));
  return path;
}

core::Result<std::vector<std::string>> argsOs() {
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open /proc/self/cmdline", errno));
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // close may overwrite errno, so the error of the read is saved first.
      int err = errno;
      close(fd);
      return core::Fail(core::Error::FromErrno("read /proc/self/cmdline", err));
    }
    if (r == 0) break;
    raw.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  std::vector<std::string> args;
  size_t start = 0;
  // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept. A
  // last piece without a NUL runs to the end of the data.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

void exitOs(int status) {
  // Text a stage printed before handing over must not be lost with it.
  std::fflush(nullptr);
  _exit(status);
}

long nowNanosOs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_nsec;
}

}  // namespace

DaemonOps DefaultDaemonOps() {
  DaemonOps ops;
  ops.Getenv = getenvOs;
  ops.Setenv = setenvOs;
  ops.Unsetenv = unsetenvOs;
  ops.Executable = executableOs;
  ops.Args = argsOs;
  ops.Spawn = SpawnProcess;
  ops.Exit = exitOs;
  ops.NowNanos = nowNanosOs;
  return ops;
}

}  // namespace tq::daemon

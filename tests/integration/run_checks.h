#pragma once
// What the tests that run the real programs look at from outside: digests
// of files and of running executables, and whether a lock file is held.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "lib/digest/digest.h"
#include "testing/subprocess.h"

namespace tq::runcheck {

inline std::string Sha256Hex(const std::string& bytes) {
  auto h = digest::NewSHA256();
  h->Update(bytes);
  return digest::Hex(h->Sum());
}

// True while another open file description holds `path`'s flock.
inline bool LockHeld(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The digest of the executable process `pid` runs; "" for pid 0.
inline std::string ExeSum(int pid) {
  return pid == 0 ? "" : Sha256Hex(testing::ReadFile(fmt::format("/proc/{}/exe", pid)));
}

}  // namespace tq::runcheck

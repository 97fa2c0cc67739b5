#pragma once
// Helpers shared by the Linux backend files: /proc reads with the error
// mapping of platform.h, and the /proc/<pid>/net/tcp reader (kept here so
// its decoding can be tested on fixed texts).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/inventory/platform.h"

namespace tq::inventory::procfs {

// ENOENT and ESRCH (the entry or its process is gone) give ErrSysctlNoEntry;
// anything else "<path>: <system error>".
core::Error Failure(std::string_view path, int errnum);

// The whole content of `rel` under directory `dirfd` (AT_FDCWD for an
// absolute path). `path` names the file in errors.
core::Result<std::string> ReadFile(int dirfd, const char* rel, std::string_view path);

// Appends the LISTEN entries of a /proc/<pid>/net/tcp (AF_INET) or tcp6
// (AF_INET6) text whose socket inode is in `inodes` (sorted), owned by pid.
void AppendNetTcpListeners(std::string_view content, int family, const std::vector<std::uint64_t>& inodes, int pid,
                           std::vector<platform::Listener>& out);

// The id of the container that a process of this /proc/<pid>/cgroup text
// runs in (12 digits, as container tools print it), or "". `own` is this
// program's cgroup text: the container this program runs in is not the
// server's.
std::string ContainerID(std::string_view cgroup, std::string_view own);

}  // namespace tq::inventory::procfs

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

}  // namespace tq::inventory::procfs

#pragma once
// The operating-system operations underneath the inventory. Everything else
// in this library is portable; each supported system supplies this interface
// in one file of its own (platform_linux.cc on Linux).
//
// A process or /proc entry that does not exist (or has just gone) gives
// ErrSysctlNoEntry; other failures give their system error with the path.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"

namespace tq::inventory {

// A process as a lookup by name sees it: the base name of its executable
// ("" where the kernel gives none we may read) and the name it was started
// by as the kernel keeps it (on Linux 15 bytes of it). A program started
// through a link has the link's short name and the target's executable.
struct ProcessNames {
  int pid = 0;
  std::string exe;
  std::string shortName;
};

}  // namespace tq::inventory

namespace tq::inventory::platform {

// One listening TCP socket: its owner, local port (host order), address
// family (AF_INET or AF_INET6) and local address; an IPv4 address occupies
// the last 4 bytes.
struct Listener {
  int pid = 0;
  int port = 0;
  int family = 0;
  std::array<std::uint8_t, 16> address{};
};

// The operating system's name as reported to the API ("linux").
std::string_view OSName();
core::Result<std::string> KernelRelease();
core::Result<std::string> HostName();
// The machine's own identity; ErrOsUUIDUnsupported where the platform has
// none we trust.
core::Result<std::string> MachineUUID();
unsigned EffectiveUid();

// Every process with the base name of its executable and its short name,
// in process-table order (see ProcessNames).
core::Result<std::vector<ProcessNames>> ScanProcessNames();

// Whether a short name (cut to 15 bytes on Linux) is that of `wanted`.
bool ShortNameMatches(std::string_view shortName, std::string_view wanted);

// The kernel's path of the executable; ErrSysctlNoEntry when the kernel
// keeps none (kernel threads) or the process is gone.
core::Result<std::string> ExecutablePath(int pid);
// The argument area, argument 0 included.
core::Result<std::vector<std::string>> Arguments(int pid);
core::Result<int> ParentPid(int pid);
// A path through which the running executable can be read even after it
// was replaced on disk.
std::string ExecutableFilePath(int pid);

// The listening TCP sockets (IPv4 and IPv6) that `pid` holds. Only that
// process's descriptors are examined.
core::Result<std::vector<Listener>> ListeningSockets(int pid);

// "" when `pid` is in this program's network namespace; otherwise the label
// its bindings carry: its container's id, the namespace's name, or
// "netns-<inode>".
core::Result<std::string> NetworkNamespaceLabel(int pid);

}  // namespace tq::inventory::platform

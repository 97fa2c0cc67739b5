#pragma once
// The operating-system operations underneath the inventory. Everything else
// in this library is portable; each supported system supplies this interface
// in one file of its own (platform_linux.cc on Linux).
//
// A process or /proc entry that does not exist (or has just gone) gives
// ErrSysctlNoEntry; other failures give their system error with the path.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The listening TCP sockets (IPv4 and IPv6) of this program's network
// namespace by socket inode, as one dump of the kernel's listener table
// gives them: a value that the lookups of several processes can share.
class ListenerTable {
 public:
  struct Entry {
    std::uint64_t inode = 0;
    Listener listener;  // owner unknown: pid 0
  };

  ListenerTable() = default;
  explicit ListenerTable(std::vector<Entry> entries);

  // The listeners among `inodes` (sorted), as those of `pid`.
  std::vector<Listener> Owned(int pid, const std::vector<std::uint64_t>& inodes) const;
  bool Contains(std::uint64_t inode) const;
  size_t Size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;  // sorted by inode
};

// One dump of the kernel's listener table (both families). Fails where the
// kernel cannot be asked (no sock_diag, a sandbox).
core::Result<ListenerTable> DumpListeners();

// Where lookups in this program's network namespace take the listener
// table from, so that they can share one dump.
class ListenerSource {
 public:
  struct Shared {
    std::shared_ptr<const ListenerTable> table;
    // Dumped before this call, for an earlier lookup: sockets opened since
    // are missing from it.
    bool earlier = false;
  };

  virtual ~ListenerSource() = default;
  // A recent table, or a new one.
  virtual core::Result<Shared> Recent() = 0;
  // A new dump, which Recent hands out from then on.
  virtual core::Result<std::shared_ptr<const ListenerTable>> Fresh() = 0;
};

// The listening TCP sockets (IPv4 and IPv6) that `pid` holds. Only that
// process's descriptors are examined. Those of a process in this network
// namespace are looked up in a table from `listeners`, or in a dump of
// their own without one; a process in another namespace, or any where the
// kernel's table cannot be dumped, is answered from its own tcp tables.
core::Result<std::vector<Listener>> ListeningSockets(int pid, ListenerSource* listeners);

// "" when `pid` is in this program's network namespace; otherwise the label
// its bindings carry: its container's id, the namespace's name, or
// "netns-<inode>".
core::Result<std::string> NetworkNamespaceLabel(int pid);

}  // namespace tq::inventory::platform

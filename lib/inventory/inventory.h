#pragma once
// What this machine is and which processes run a given program: the host
// identity sent to the API and the process lookups under the ps provider.
// Listening addresses of a process are in bindings.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/inventory/platform.h"

namespace tq::inventory {

// The platform has no machine identity ("getOsUUID unsupported").
extern const core::Error ErrOsUUIDUnsupported;
// The queried process or kernel object does not exist, for example the
// process has gone or the kernel keeps no executable path for it
// ("C.sysctl(prep): no such file or directory").
extern const core::Error ErrSysctlNoEntry;

struct OsHostInfo {
  std::string OS;            // the build target's system name: "linux"
  std::string Architecture;  // the build target's architecture: "amd64"
  std::string Version;       // kernel release; empty when unknown
  std::string Hostname;      // the forced name, else the machine's
  std::string Uuid;          // platform machine identity; empty on Linux

  // The OS host's identity: the MD5 hex digest of the machine identity when
  // there is one, else of the host name.
  std::string GetUUID() const;
};

// `forcedHostname` (the hostname option) replaces the machine's host name
// when not empty.
core::Result<OsHostInfo> GetOsHostInfo(std::string_view forcedHostname);

// Lower-case hexadecimal MD5 digest of `text` (32 characters).
std::string md5Helper(std::string_view text);

// A network interface as discovery reports it: its name, its flags as words
// joined by "|" (up|broadcast|loopback|pointtopoint|multicast|running) and
// its addresses with their prefix lengths (127.0.0.1/8, ::1/128).
struct NetInterface {
  std::string name;
  std::string flags;
  std::vector<std::string> addrs;
};
// The machine's interfaces, in the kernel's order.
core::Result<std::vector<NetInterface>> NetInterfaces();

// True for kind 0; for any other kind, true exactly when running as root.
bool CurrentProcessHasPrivileges(std::uint8_t kind);

// Pids of the processes that may run `programName`, in process-table order:
// those whose executable's base name is its last path element or whose
// short name (the name they were started by, 15 bytes of it) is. A program
// started through a link has the link's short name and the target's path.
// The caller confirms with ExecutablePath or the short name. Only a failure to
// read the process table is an error.
core::Result<std::vector<int>> FindProcesses(std::string_view programName);
// The same for several names in one pass over the process table: one list
// per name, in their order.
core::Result<std::vector<std::vector<int>>> FindProcesses(const std::vector<std::string>& programNames);
// The pass itself, and the lists FindProcesses makes of it: a caller that
// looks for several sets of names at once (a discovery round) scans once.
core::Result<std::vector<ProcessNames>> ScanProcessNames();
std::vector<std::vector<int>> MatchProcessNames(const std::vector<ProcessNames>& table,
                                                const std::vector<std::string>& programNames);

// Per-process facts for the ps provider. A pid that does not exist gives
// ErrSysctlNoEntry; so does ExecutablePath of a process without one (a
// kernel thread), which lets the caller fall back to the searched name.
core::Result<std::string> ExecutablePath(int pid);
core::Result<std::vector<std::string>> ProcessArgs(int pid);
core::Result<int> ParentPid(int pid);
// Whether a short name is `programName` (a base name) cut as the kernel
// cuts it.
bool ShortNameMatches(std::string_view shortName, std::string_view programName);
// The path the executable digest is read from (the running image, even if
// the file on disk was replaced).
std::string ExecutableFilePath(int pid);

}  // namespace tq::inventory

/*
 * Assembles the host identity and matches processes to program names, leaving what depends on the
 * system to the platform functions. GetOsHostInfo gathers the facts from which GetUUID later
 * derives the identity. A process lookup is a scan of the process table followed by a match over
 * the result, and the lookup of a single name goes through the one for lists.
 */
#include "lib/inventory/inventory.h"

#include "lib/digest/digest.h"
#include "lib/inventory/platform.h"

namespace tq::inventory {

const core::Error ErrOsUUIDUnsupported = core::Error::Fixed("getOsUUID unsupported");
const core::Error ErrSysctlNoEntry = core::Error::Fixed("C.sysctl(prep): no such file or directory");

namespace {

// The architecture name the API expects for the build target.
constexpr std::string_view architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
#error "unknown build target architecture"
#endif
}

// The last element of a slash-separated path; "." for an empty one and "/"
// for one made of slashes only.
std::string_view lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop stops at one character, so "///" ends as "/" and only a path that was empty to begin
  // with is empty here. "/usr/sbin/mysqld/" gives "mysqld".
  if (path.empty()) return ".";
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Without a machine identity, a change of host name changes this identity as well.
std::string OsHostInfo::GetUUID() const { return md5Helper(Uuid.empty() ? Hostname : Uuid); }

core::Result<OsHostInfo> GetOsHostInfo(std::string_view forcedHostname) {
  OsHostInfo info;
  if (auto uuid = platform::MachineUUID(); uuid) {
    // An empty identity must not pass as success: GetUUID would take it for a missing one and hash
    // the host name instead.
    if (uuid->empty()) return core::Fail("getOsUUID returned an empty UUID");
    info.Uuid = *uuid;
  } else if (!uuid.error().Is(ErrOsUUIDUnsupported)) {
    return core::Fail(uuid.error());
  }
  // With a forced name the platform is not asked, so a failing host name lookup cannot fail the
  // call.
  if (!forcedHostname.empty()) {
    info.Hostname = forcedHostname;
  } else {
    auto name = platform::HostName();
    if (!name) return core::Fail(name.error());
    info.Hostname = std::move(*name);
  }
  info.OS = platform::OSName();
  info.Architecture = architecture();
  // The release is optional: a failure here leaves Version empty and is not reported.
  if (auto release = platform::KernelRelease()) info.Version = std::move(*release);
  return info;
}

std::string md5Helper(std::string_view text) { return digest::MD5Hex(text); }

bool CurrentProcessHasPrivileges(std::uint8_t kind) { return kind == 0 || platform::EffectiveUid() == 0; }

core::Result<std::vector<int>> FindProcesses(std::string_view programName) {
  auto found = FindProcesses(std::vector<std::string>{std::string(programName)});
  if (!found) return core::Fail(found.error());
  // There is a front element even when nothing matched, since MatchProcessNames gives one list for
  // each name.
  return std::move(found->front());
}

core::Result<std::vector<std::vector<int>>> FindProcesses(const std::vector<std::string>& programNames) {
  auto table = ScanProcessNames();
  if (!table) return core::Fail(table.error());
  return MatchProcessNames(*table, programNames);
}

core::Result<std::vector<ProcessNames>> ScanProcessNames() { return platform::ScanProcessNames(); }

std::vector<std::vector<int>> MatchProcessNames(const std::vector<ProcessNames>& table,
                                                const std::vector<std::string>& programNames) {
  // Sized up front so that list i belongs to name i, and a name without matches keeps an empty
  // list.
  std::vector<std::vector<int>> pids(programNames.size());
  for (size_t i = 0; i < programNames.size(); ++i) {
    const std::string_view wanted = lastPathElement(programNames[i]);
    for (const auto& p : table) {
      // One condition is enough, and a process that meets both is still added once. An empty short
      // name is never compared.
      if (p.exe == wanted || (!p.shortName.empty() && platform::ShortNameMatches(p.shortName, wanted))) {
        pids[i].push_back(p.pid);
      }
    }
  }
  return pids;
}

core::Result<std::string> ExecutablePath(int pid) { return platform::ExecutablePath(pid); }
core::Result<std::vector<std::string>> ProcessArgs(int pid) { return platform::Arguments(pid); }
core::Result<int> ParentPid(int pid) { return platform::ParentPid(pid); }
bool ShortNameMatches(std::string_view shortName, std::string_view programName) {
  return platform::ShortNameMatches(shortName, programName);
}
std::string ExecutableFilePath(int pid) { return platform::ExecutableFilePath(pid); }

}  // namespace tq::inventory

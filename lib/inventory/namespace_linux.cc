// Linux backend: the label of the network namespace a process listens in.
//
// A server in a container listens in a namespace of its own, where its
// addresses (often the same loopback port as a server next to it) mean
// something else than in ours. Its bindings therefore carry a label, and
// the label is part of the server's identity: it must stay the same for as
// long as the server runs, whatever happens to this program, and it should
// say something to the person reading it. In that order of preference:
// the container's id (what `docker ps` and its kin show), the name given
// to the namespace with `ip netns add`, or the namespace's inode number
// (what `lsns` and /proc/<pid>/ns/net show).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/inventory/platform.h"
#include "lib/inventory/proc_linux.h"

namespace tq::inventory {

namespace {

constexpr size_t kContainerIDLength = 64;
// What container tools print of an id.
constexpr size_t kShortIDLength = 12;
constexpr const char* kNamedNamespaces = "/run/netns";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every run of exactly 64 hexadecimal digits in the text.
std::vector<std::string_view> hexRuns(std::string_view text) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < text.size()) {
    if (!isHex(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && isHex(text[end])) ++end;
    if (end - i == kContainerIDLength) runs.push_back(text.substr(i, end - i));
    i = end;
  }
  return runs;
}

// A name given with `ip netns add` that can stand in a bindings text as it is.
bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string namedNamespace(const struct stat& ns) {
  DIR* dir = ::opendir(kNamedNamespaces);
  if (dir == nullptr) return "";
  std::string name;
  while (const dirent* entry = ::readdir(dir)) {
    if (!plainName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) continue;
    if (st.st_dev == ns.st_dev && st.st_ino == ns.st_ino) {
      name = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return name;
}

}  // namespace

namespace procfs {

std::string ContainerID(std::string_view cgroup, std::string_view own) {
  const auto ours = hexRuns(own);
  for (std::string_view line : core::Split(cgroup, '\n')) {
    // "<hierarchy>:<controllers>:<path>": only the path names containers.
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    for (std::string_view id : hexRuns(line.substr(second + 1))) {
      // The container this program runs in holds the server's too.
      if (std::find(ours.begin(), ours.end(), id) != ours.end()) continue;
      return std::string(id.substr(0, kShortIDLength));
    }
  }
  return "";
}

}  // namespace procfs

namespace platform {

core::Result<std::string> NetworkNamespaceLabel(int pid) {
  struct stat ours {};
  struct stat theirs {};
  if (::stat("/proc/self/ns/net", &ours) != 0) return core::Fail(core::Error::FromErrno("/proc/self/ns/net", errno));
  const std::string path = fmt::format("/proc/{}/ns/net", pid);
  if (::stat(path.c_str(), &theirs) != 0) return core::Fail(procfs::Failure(path, errno));
  if (ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino) return std::string();

  const std::string cgroupPath = fmt::format("/proc/{}/cgroup", pid);
  auto cgroup = procfs::ReadFile(AT_FDCWD, cgroupPath.c_str(), cgroupPath);
  auto own = procfs::ReadFile(AT_FDCWD, "/proc/self/cgroup", "/proc/self/cgroup");
  if (cgroup && own) {
    if (std::string id = procfs::ContainerID(*cgroup, *own); !id.empty()) return id;
  }
  if (std::string name = namedNamespace(theirs); !name.empty()) return name;
  return fmt::format("netns-{}", theirs.st_ino);
}

}  // namespace platform
}  // namespace tq::inventory

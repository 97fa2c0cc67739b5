// Linux backend: host facts from uname and gethostname, processes from /proc.
// The listening sockets are in sockets_linux.cc.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/inventory/inventory.h"
#include "lib/inventory/platform.h"
#include "lib/inventory/proc_linux.h"

namespace tq::inventory {

namespace procfs {

core::Error Failure(std::string_view path, int errnum) {
  if (errnum == ENOENT || errnum == ESRCH) return ErrSysctlNoEntry;
  return core::Error::FromErrno(path, errnum);
}

core::Result<std::string> ReadFile(int dirfd, const char* rel, std::string_view path) {
  int fd = ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(Failure(path, errno));
  std::string content;
  size_t used = 0;
  content.resize(4096);
  while (true) {
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(Failure(path, err));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used == content.size()) content.resize(content.size() * 2);
  }
  ::close(fd);
  content.resize(used);
  return content;
}

}  // namespace procfs

namespace platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
// The kernel keeps a process's short name in 16 bytes with the final NUL.
constexpr size_t kCommLength = 15;

// The decimal pid of a /proc entry name, or 0 for other entries.
int pidOf(const char* name) {
  int pid = 0;
  auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
  if (ec != std::errc() || *end != '\0' || pid <= 0) return 0;
  return pid;
}

// The link target of `rel` under `dirfd`, whatever its length.
core::Result<std::string> readLink(int dirfd, const char* rel, std::string_view path) {
  std::string target(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dirfd, rel, target.data(), target.size());
    if (n < 0) return core::Fail(procfs::Failure(path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// /proc/<pid>/exe of an executable that was removed or replaced on disk
// reads "<path> (deleted)"; callers compare and report the path itself.
void stripDeleted(std::string& path) {
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
    path.resize(path.size() - kDeletedSuffix.size());
  }
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view OSName() { return "linux"; }

core::Result<std::string> KernelRelease() {
  utsname u{};
  if (::uname(&u) != 0) return core::Fail(core::Error::FromErrno("uname", errno));
  return std::string(u.release);
}

core::Result<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return core::Fail(core::Error::FromErrno("gethostname", errno));
  return std::string(name);
}

// /etc/machine-id is deliberately not used: machines cloned from one image
// share it, and their hosts would collide in the service.
core::Result<std::string> MachineUUID() { return core::Fail(ErrOsUUIDUnsupported); }

unsigned EffectiveUid() { return ::geteuid(); }

core::Result<std::vector<ProcessNames>> ScanProcessNames() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return core::Fail(core::Error::FromErrno("/proc", errno));
  const int procFd = ::dirfd(proc);
  std::vector<ProcessNames> table;
  char rel[32];
  char buf[PATH_MAX];
  while (const dirent* entry = ::readdir(proc)) {
    const int pid = pidOf(entry->d_name);
    if (pid == 0) continue;
    ProcessNames p{pid, "", ""};
    // Where the path is unreadable (kernel threads, other users' processes
    // without the rights) the short name is all there is.
    std::snprintf(rel, sizeof rel, "%d/exe", pid);
    ssize_t n = ::readlinkat(procFd, rel, buf, sizeof buf);
    if (n > 0) {
      std::string_view exe(buf, static_cast<size_t>(n));
      if (exe.ends_with(kDeletedSuffix)) exe.remove_suffix(kDeletedSuffix.size());
      p.exe = baseName(exe);
    }
    std::snprintf(rel, sizeof rel, "%d/comm", pid);
    if (int fd = ::openat(procFd, rel, O_RDONLY | O_CLOEXEC); fd >= 0) {
      n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n > 0) {
        std::string_view comm(buf, static_cast<size_t>(n));
        if (comm.back() == '\n') comm.remove_suffix(1);
        p.shortName = comm;
      }
    }
    // A process gone between the listing and the reads is left out.
    if (!p.exe.empty() || !p.shortName.empty()) table.push_back(std::move(p));
  }
  ::closedir(proc);
  return table;
}

// A user process's short name is the name it was started by, cut to 15
// bytes; kernel threads may show longer names.
bool ShortNameMatches(std::string_view shortName, std::string_view wanted) {
  return shortName == wanted || (shortName.size() == kCommLength && wanted.starts_with(shortName));
}

core::Result<std::string> ExecutablePath(int pid) {
  std::string path = fmt::format("/proc/{}/exe", pid);
  auto target = readLink(AT_FDCWD, path.c_str(), path);
  if (!target) return target;
  stripDeleted(*target);
  return target;
}

core::Result<std::vector<std::string>> Arguments(int pid) {
  std::string path = fmt::format("/proc/{}/cmdline", pid);
  auto content = procfs::ReadFile(AT_FDCWD, path.c_str(), path);
  if (!content) return core::Fail(content.error());
  if (!content->empty() && content->back() == '\0') content->pop_back();
  return core::Split(*content, '\0');
}

core::Result<int> ParentPid(int pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  auto content = procfs::ReadFile(AT_FDCWD, path.c_str(), path);
  if (!content) return core::Fail(content.error());
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses of
  // its own, so the fields start after the last ")".
  size_t close = content->rfind(')');
  int ppid = -1;
  if (close != std::string::npos) {
    std::string_view rest = std::string_view(*content).substr(close + 1);
    // " S 1234 ..."
    if (rest.size() > 3 && rest[0] == ' ' && rest[2] == ' ') {
      rest.remove_prefix(3);
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
      if (ec != std::errc() || end == rest.data() + rest.size() || *end != ' ') ppid = -1;
    }
  }
  if (ppid < 0) return core::Fail(fmt::format("{}: unexpected content", path));
  return ppid;
}

std::string ExecutableFilePath(int pid) { return fmt::format("/proc/{}/exe", pid); }

}  // namespace platform
}  // namespace tq::inventory

namespace tq::inventory {

namespace {

// Bits of the prefix: the leading ones of a netmask.
int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

std::string flagWords(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kWords[] = {{IFF_UP, "up"},
                                                                {IFF_BROADCAST, "broadcast"},
                                                                {IFF_LOOPBACK, "loopback"},
                                                                {IFF_POINTOPOINT, "pointtopoint"},
                                                                {IFF_MULTICAST, "multicast"},
                                                                {IFF_RUNNING, "running"}};
  std::string out;
  for (const auto& [bit, word] : kWords) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += word;
  }
  return out;
}

}  // namespace

core::Result<std::vector<NetInterface>> NetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::Fail(core::Error::FromErrno("getifaddrs", errno));
  std::vector<NetInterface> out;
  auto entry = [&](const ifaddrs* a) -> NetInterface& {
    for (auto& i : out) {
      if (i.name == a->ifa_name) return i;
    }
    out.push_back({a->ifa_name, flagWords(a->ifa_flags), {}});
    return out.back();
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    NetInterface& iface = entry(a);
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    iface.addrs.push_back(fmt::format("{}/{}", text, prefixLength(a->ifa_netmask)));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tq::inventory

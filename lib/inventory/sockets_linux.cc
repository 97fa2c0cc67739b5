// Linux backend: the listening TCP sockets of one process.
//
// The process's socket inodes come from its own /proc/<pid>/fd, never from
// every process's descriptors (that walk is what makes `ss -p` slow). They
// are matched against the kernel's list of listening sockets, asked for
// through a sock_diag netlink dump restricted to the LISTEN state: the
// kernel then walks its listener table only, where /proc/net/tcp prints
// every connection of the machine. The dump is of the whole table, so one
// can answer the lookups of several processes (ListenerSource). A dump
// answers for our own network namespace, so a process in another one is
// answered from its /proc/<pid>/net/tcp and tcp6 instead.

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "lib/core/unique_fd.h"
#include "lib/inventory/inventory.h"
#include "lib/inventory/platform.h"
#include "lib/inventory/proc_linux.h"

namespace tq::inventory {

namespace {

using platform::Listener;
using platform::ListenerTable;

// Reads descriptor `name` of a /proc/<pid>/fd directory and keeps its inode
// when it is a socket. False when the descriptor is not open (any more).
bool readDescriptor(int fdDir, const char* name, std::vector<std::uint64_t>& inodes) {
  constexpr std::string_view kPrefix = "socket:[";
  char link[64];
  ssize_t n = ::readlinkat(fdDir, name, link, sizeof link);
  if (n <= 0) return false;
  std::string_view target(link, static_cast<size_t>(n));
  if (!target.starts_with(kPrefix) || target.back() != ']') return true;
  std::uint64_t inode = 0;
  const char* last = target.data() + target.size() - 1;
  auto [end, ec] = std::from_chars(target.data() + kPrefix.size(), last, inode);
  if (ec == std::errc() && end == last) inodes.push_back(inode);
  return true;
}

// From this many open descriptors on, they are read by number instead of
// through a directory listing, which costs the kernel one more lookup of
// every entry.
constexpr off_t kProbeFrom = 64;

// Sorted inodes of the sockets among the descriptors of the process whose
// /proc directory is `pidDir`.
core::Result<std::vector<std::uint64_t>> socketInodes(int pidDir, int pid) {
  int fd = ::openat(pidDir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(procfs::Failure(fmt::format("/proc/{}/fd", pid), errno));
  std::vector<std::uint64_t> inodes;
  // The directory's size is the number of open descriptors (Linux 6.2 on;
  // 0 before). Servers with many descriptors mostly hold them densely from
  // 0 up, so trying numbers in order finds them all with few misses; a
  // sparse table ends the probing and the listing does the rest.
  int next = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= kProbeFrom) {
    inodes.reserve(static_cast<size_t>(st.st_size));
    const off_t count = st.st_size, missLimit = count / 8 + 16;
    off_t found = 0, misses = 0;
    char name[16];
    for (; found < count && misses <= missLimit; ++next) {
      *std::to_chars(name, name + sizeof name - 1, next).ptr = '\0';
      if (readDescriptor(fd, name, inodes)) {
        ++found;
      } else {
        ++misses;
      }
    }
    if (found >= count) {
      ::close(fd);
      std::sort(inodes.begin(), inodes.end());
      return inodes;
    }
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return core::Fail(core::Error::FromErrno(fmt::format("/proc/{}/fd", pid), err));
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    int number = -1;
    const char* nameEnd = entry->d_name + std::strlen(entry->d_name);
    auto [end, ec] = std::from_chars(entry->d_name, nameEnd, number);
    if (ec != std::errc() || end != nameEnd || number < next) continue;  // ".", "..", or probed already
    readDescriptor(fd, entry->d_name, inodes);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return core::Fail(procfs::Failure(fmt::format("/proc/{}/fd", pid), err));
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

bool holds(const std::vector<std::uint64_t>& inodes, std::uint64_t inode) {
  return std::binary_search(inodes.begin(), inodes.end(), inode);
}

core::Result<bool> inOurNetworkNamespace(int pidDir, int pid) {
  struct stat ours {};
  struct stat theirs {};
  if (::stat("/proc/self/ns/net", &ours) != 0) return core::Fail(core::Error::FromErrno("/proc/self/ns/net", errno));
  if (::fstatat(pidDir, "ns/net", &theirs, 0) != 0) {
    return core::Fail(procfs::Failure(fmt::format("/proc/{}/ns/net", pid), errno));
  }
  return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

// The kernel fills each dump answer up to 32 KiB (less its own overhead).
// A larger answer would show as MSG_TRUNC, fail the dump and so fall back
// to the tcp tables.
constexpr size_t kDumpBuffer = 32 * 1024;

// Sends one LISTEN-only dump request for `family` and appends the sockets
// it answers.
core::Status dumpListeners(int nl, int family, std::uint32_t seq, std::span<char> buf,
                           std::vector<ListenerTable::Entry>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    if (errno != EINTR) return core::Fail(core::Error::FromErrno("sock_diag request", errno));
  }
  while (true) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &kernel;
    msg.msg_namelen = sizeof kernel;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got = ::recvmsg(nl, &msg, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::Fail(core::Error::FromErrno("sock_diag answer", errno));
    if (msg.msg_flags & MSG_TRUNC) return core::Fail("sock_diag answer: truncated");
    size_t left = static_cast<size_t>(got);
    const char* p = buf.data();
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, p, sizeof header);
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left) {
        return core::Fail("sock_diag answer: malformed message");
      }
      const char* payload = p + NLMSG_HDRLEN;
      const size_t payloadLen = header.nlmsg_len - NLMSG_HDRLEN;
      if (header.nlmsg_seq == seq) {
        if (header.nlmsg_type == NLMSG_DONE) {
          int status = 0;
          if (payloadLen >= sizeof status) std::memcpy(&status, payload, sizeof status);
          if (status < 0) return core::Fail(core::Error::FromErrno("sock_diag dump", -status));
          return core::Ok();
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr error{};
          std::memcpy(&error, payload, std::min(payloadLen, sizeof error));
          if (error.error == 0) return core::Ok();
          return core::Fail(core::Error::FromErrno("sock_diag dump", -error.error));
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payloadLen >= sizeof(inet_diag_msg)) {
          inet_diag_msg diag;
          std::memcpy(&diag, payload, sizeof diag);
          if (diag.idiag_state == TCP_LISTEN) {
            ListenerTable::Entry e;
            e.inode = diag.idiag_inode;
            e.listener.port = ntohs(diag.id.idiag_sport);
            e.listener.family = diag.idiag_family;
            if (diag.idiag_family == AF_INET) {
              std::memcpy(e.listener.address.data() + 12, diag.id.idiag_src, 4);
            } else {
              std::memcpy(e.listener.address.data(), diag.id.idiag_src, 16);
            }
            out.push_back(e);
          }
        }
      }
      const size_t step = NLMSG_ALIGN(header.nlmsg_len);
      if (step >= left) break;
      p += step;
      left -= step;
    }
  }
}

// The listeners of our network namespace among `inodes`: from `listeners`
// when given, else from a dump of this lookup's own. Fails where the
// kernel's table cannot be dumped.
core::Result<std::vector<Listener>> namespaceListeners(const std::vector<std::uint64_t>& inodes, int pid,
                                                       platform::ListenerSource* listeners) {
  if (listeners == nullptr) {
    auto table = platform::DumpListeners();
    if (!table) return core::Fail(table.error());
    return table->Owned(pid, inodes);
  }
  auto shared = listeners->Recent();
  if (!shared) return core::Fail(shared.error());
  std::vector<Listener> found = shared->table->Owned(pid, inodes);
  // A table dumped for an earlier lookup misses the sockets opened since: a
  // server that has only just begun to listen would seem to listen nowhere.
  // A process with no listener in it but a socket it does not know is
  // looked up once more, in a new dump. (A process that was found keeps
  // what it had; a listener it added since shows in the next round.)
  const auto unknown = [&](std::uint64_t inode) { return !shared->table->Contains(inode); };
  if (found.empty() && shared->earlier && std::any_of(inodes.begin(), inodes.end(), unknown)) {
    auto fresh = listeners->Fresh();
    if (!fresh) return core::Fail(fresh.error());
    return (*fresh)->Owned(pid, inodes);
  }
  return found;
}

core::Result<std::vector<Listener>> procNetListeners(int pidDir, const std::vector<std::uint64_t>& inodes, int pid) {
  std::vector<Listener> out;
  for (auto [rel, family] : {std::pair{"net/tcp", AF_INET}, std::pair{"net/tcp6", AF_INET6}}) {
    std::string path = fmt::format("/proc/{}/{}", pid, rel);
    auto content = procfs::ReadFile(pidDir, rel, path);
    if (!content) {
      // A kernel without IPv6 has no tcp6.
      if (family == AF_INET6 && content.error().Is(ErrSysctlNoEntry)) continue;
      return core::Fail(content.error());
    }
    procfs::AppendNetTcpListeners(*content, family, inodes, pid, out);
  }
  return out;
}

// One hexadecimal field of /proc/net/tcp.
template <class T>
bool parseHex(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

namespace procfs {

void AppendNetTcpListeners(std::string_view content, int family, const std::vector<std::uint64_t>& inodes, int pid,
                           std::vector<Listener>& out) {
  constexpr std::string_view kListen = "0A";
  const size_t addressDigits = family == AF_INET ? 8 : 32;
  bool header = true;
  while (!content.empty()) {
    size_t eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view fields[10];
    size_t count = 0;
    while (count < 10) {
      size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      size_t end = line.find(' ');
      fields[count++] = line.substr(0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (count < 10 || fields[3] != kListen) continue;
    std::uint64_t inode = 0;
    auto [inodeEnd, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (ec != std::errc() || inodeEnd != fields[9].data() + fields[9].size() || !holds(inodes, inode)) continue;
    std::string_view local = fields[1];
    if (local.size() != addressDigits + 5 || local[addressDigits] != ':') continue;
    Listener l;
    l.pid = pid;
    l.family = family;
    if (!parseHex(local.substr(addressDigits + 1), l.port)) continue;
    // The kernel prints each 32-bit word of the address as a number in host
    // byte order; storing the number back gives the address bytes.
    std::uint8_t* dest = l.address.data() + (family == AF_INET ? 12 : 0);
    bool ok = true;
    for (size_t word = 0; word < addressDigits / 8 && ok; ++word) {
      std::uint32_t value = 0;
      ok = parseHex(local.substr(word * 8, 8), value);
      std::memcpy(dest + 4 * word, &value, 4);
    }
    if (ok) out.push_back(l);
  }
}

}  // namespace procfs

namespace platform {

core::Result<ListenerTable> DumpListeners() {
  core::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.Get() < 0) return core::Fail(core::Error::FromErrno("sock_diag socket", errno));
  // A dump that stalls must not hold discovery up; the tcp tables answer.
  timeval limit{5, 0};
  ::setsockopt(nl.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // On the stack: a fresh heap block would cost page faults on every call.
  alignas(nlmsghdr) char buf[kDumpBuffer];
  std::vector<ListenerTable::Entry> entries;
  if (auto s = dumpListeners(nl.Get(), AF_INET, 1, buf, entries); !s) return core::Fail(s.error());
  if (auto s = dumpListeners(nl.Get(), AF_INET6, 2, buf, entries); !s) return core::Fail(s.error());
  return ListenerTable(std::move(entries));
}

core::Result<std::vector<Listener>> ListeningSockets(int pid, ListenerSource* listeners) {
  core::UniqueFd pidDir(::open(fmt::format("/proc/{}", pid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (pidDir.Get() < 0) return core::Fail(procfs::Failure(fmt::format("/proc/{}", pid), errno));
  auto inodes = socketInodes(pidDir.Get(), pid);
  if (!inodes) return core::Fail(inodes.error());
  if (inodes->empty()) return std::vector<Listener>();
  auto ours = inOurNetworkNamespace(pidDir.Get(), pid);
  if (!ours) return core::Fail(ours.error());
  if (*ours) {
    // Where sock_diag is unavailable (no inet_diag in the kernel, a
    // sandbox), the process's own tcp tables give the same answer.
    if (auto found = namespaceListeners(*inodes, pid, listeners)) return found;
  }
  return procNetListeners(pidDir.Get(), *inodes, pid);
}

}  // namespace platform
}  // namespace tq::inventory

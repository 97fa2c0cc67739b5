// A process to look at: it listens on loopback ports and waits until its
// standard input closes. Used by sys_test and sys_bench.
//
//   sys_test_listener [--count N] [--port P] [--pad K] [--idle-sockets] [--netns] [other arguments...]
//
// --count N       N listening sockets on 127.0.0.1 and N on ::1 (port 0, so
//                 the kernel picks free ports); default 1
// --port P        the first listener of each family on port P
// --pad K         K more descriptors open on /dev/null
// --idle-sockets  also a bound TCP socket that does not listen and a bound
//                 UDP socket, neither of which is a listener
// --sparse        moves the last listener to a high descriptor number (up to
//                 4000), leaving a gap in the descriptor table
// --netns         first move into a new network namespace of its own (with
//                 its loopback up); prints "unsupported: <error>" and exits
//                 3 when that is not permitted
//
// Prints "ports" and the ports, IPv4 ones first, on one line, then waits.
// Other arguments are ignored (tests read them back from /proc).

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "sys_test_listener: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  ::close(fd);
  return ok;
}

// A socket of `type` bound to the loopback address of `family` on `port`
// (0: one the kernel picks); listening when `listening`. Returns the port, and the
// descriptor in *fdOut when given.
int boundSocket(int family, int type, bool listening, int* fdOut, int port = 0) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (fdOut != nullptr) *fdOut = fd;
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sin;
  } else {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sin6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) die("bind");
  if (listening && ::listen(fd, 16) != 0) die("listen");
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1, pad = 0, port = 0;
  bool idle = false, netns = false, sparse = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--pad" && i + 1 < argc) {
      pad = std::atoi(argv[++i]);
    } else if (arg == "--idle-sockets") {
      idle = true;
    } else if (arg == "--sparse") {
      sparse = true;
    } else if (arg == "--netns") {
      netns = true;
    }
  }
  if (netns && (::unshare(CLONE_NEWNET) != 0 || !loopbackUp())) {
    std::printf("unsupported: %s\n", std::strerror(errno));
    return 3;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) die("getrlimit");
  if (sparse || limit.rlim_cur < static_cast<rlim_t>(2 * count + pad + 64)) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) die("setrlimit");
  }
  std::vector<int> ports;
  int last = -1;
  for (int family : {AF_INET, AF_INET6}) {
    for (int i = 0; i < count; ++i) ports.push_back(boundSocket(family, SOCK_STREAM, true, &last, i == 0 ? port : 0));
  }
  if (sparse && last >= 0) {
    int high = static_cast<int>(limit.rlim_cur > 4001 ? 4000 : limit.rlim_cur - 1);
    if (::dup3(last, high, O_CLOEXEC) != high) die("dup3");
    ::close(last);
  }
  if (idle) {
    boundSocket(AF_INET, SOCK_STREAM, false, nullptr);
    boundSocket(AF_INET, SOCK_DGRAM, false, nullptr);
  }
  for (int i = 0; i < pad; ++i) {
    if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) die("open /dev/null");
  }
  std::string line = "ports";
  for (int port : ports) line += " " + std::to_string(port);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  char buf[64];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return 0;
  }
}

/*
 * Runs two loopback servers for tests, each on its own thread: a TCP listener that hands
 * connections to a script, and a UDP DNS responder. Both loops wait on their socket together with
 * a stop pipe. The constructors finish the socket and the pipe before starting the thread that
 * uses them; the destructors write to the pipe, join, and only then close the descriptors.
 */
#include "lib/xnet/testing/fake_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tq::xnet::testing {

namespace {

int bindLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel choose a free one; getsockname then reads it back for Addr().
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  *port = ntohs(sin.sin_port);
  return fd;
}

// Waits for `fd` to become readable; false once the stop pipe is.
bool waitReadable(int fd, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop pipe is checked first, so stopping wins over a socket that is ready too. Its byte
    // is never read, which keeps later calls returning false.
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listenFd_ = bindLoopback(SOCK_STREAM, &port_);
  ::listen(listenFd_, 16);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  // The value does not matter; the pipe only has to become readable.
  char b = 0;
  (void)::write(stopPipe_[1], &b, 1);
  // A script blocked in a read gets end-of-file.
  if (int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void ScriptedServer::run() {
  while (waitReadable(listenFd_, stopPipe_[0])) {
    // `conn` lives for one turn of the loop, so the next client waits in the listen backlog until
    // the script returns.
    Conn conn(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.Valid()) continue;
    ++accepted_;
    current_ = conn.Fd();
    script_(conn);
    // Cleared while `conn` is still open, so that the destructor does not shut down a descriptor
    // number that has since been reused.
    current_ = -1;
  }
}

void ReadUntilClosed(Conn& conn) {
  char buf[4096];
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

FakeDnsServer::FakeDnsServer(std::map<std::string, std::vector<IP>> table) : table_(std::move(table)) {
  fd_ = bindLoopback(SOCK_DGRAM, &port_);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

FakeDnsServer::~FakeDnsServer() {
  char b = 0;
  (void)::write(stopPipe_[1], &b, 1);
  thread_.join();
  ::close(fd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void FakeDnsServer::run() {
  std::uint8_t q[512];
  while (waitReadable(fd_, stopPipe_[0])) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // Drops failed reads and datagrams shorter than the DNS header, without counting them as
    // queries.
    if (n < 12) continue;
    ++queries_;
    // Question: labels, type, class.
    size_t at = 12;
    std::string name;
    while (at < static_cast<size_t>(n) && q[at] != 0) {
      // Each length byte precedes its label: 3 "svc" 7 "tq-test" becomes "svc.tq-test", lowered to
      // match the table's keys.
      size_t len = q[at++];
      if (at + len > static_cast<size_t>(n)) break;
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[at + i]));
      at += len;
    }
    // Steps over the zero byte that ends the name.
    at += 1;
    if (at + 4 > static_cast<size_t>(n)) continue;
    int qtype = q[at] << 8 | q[at + 1];
    size_t questionEnd = at + 4;

    // The reply starts as a copy of the query up to the end of the question, which keeps the id
    // the client matches on.
    std::vector<std::uint8_t> r(q, q + questionEnd);
    r[2] = 0x81;  // response, recursion desired
    r[3] = 0x80;  // recursion available, no error
    // Clears the answer, authority and additional counts; whatever followed the question in the
    // query was not copied, so its counts must not stay.
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    auto it = table_.find(name);
    if (it == table_.end()) {
      r[3] |= 3;  // NXDOMAIN
    } else {
      int count = 0;
      for (const IP& ip : it->second) {
        bool v4 = ip.Len() == 4;
        // A known name without an address of the asked type gets a successful, empty answer, not
        // NXDOMAIN.
        if ((qtype == 1 && !v4) || (qtype == 28 && v4) || (qtype != 1 && qtype != 28)) continue;
        // The record's fixed part: a pointer to the name at offset 12, the type, class IN, a TTL
        // of 60 and the data length, 4 or 16.
        std::uint8_t rr[12] = {0xc0, 0x0c, 0, static_cast<std::uint8_t>(qtype),   0, 1, 0, 0,
                               0,    60,   0, static_cast<std::uint8_t>(ip.Len())};
        r.insert(r.end(), rr, rr + sizeof rr);
        r.insert(r.end(), ip.Bytes(), ip.Bytes() + ip.Len());
        ++count;
      }
      r[7] = static_cast<std::uint8_t>(count);
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace tq::xnet::testing

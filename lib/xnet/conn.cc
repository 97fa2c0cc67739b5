/*
 * Wraps a socket descriptor that one Conn owns at a time, with reads, writes and address texts for
 * both ends. WriteAll and ReadFull loop until the whole buffer is done, ReadFull by way of Read,
 * and system errors go through ioError, which names the operation. SetIOTimeout limits each later
 * send or receive, and one that runs out fails with "i/o timeout".
 */
#include "lib/xnet/conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/xnet/addr.h"

namespace tq::xnet {

namespace {

// Ports are stored in network byte order, hence ntohs. Families other than IPv4 and IPv6 give "".
std::string sockaddrText(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    IP ip = IP::FromBytes(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4);
    return JoinHostPort(ip.String(), std::to_string(ntohs(sin->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    IP ip = IP::FromBytes(reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr), 16);
    return JoinHostPort(ip.String(), std::to_string(ntohs(sin6->sin6_port)));
  }
  return "";
}

core::Error ioError(std::string_view op, int errnum) {
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) return core::Error(fmt::format("{}: i/o timeout", op), errnum);
  return core::Error(fmt::format("{}: {}", op, NetErrnoText(errnum)), errnum);
}

}  // namespace

std::string NetErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The first letter is lowered unless the second is also a capital: "Connection refused" becomes
  // "connection refused", while a leading acronym stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken over, or it would leak.
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Conn::Release() { return std::exchange(fd_, -1); }

void Conn::Close() {
  // fd_ becomes -1 before the close, so a second Close does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

core::Status Conn::SetIOTimeout(core::Duration limit) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // Zero and negative limits both give a zero timeval, which turns the timeouts off.
  if (us < 0) us = 0;
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return core::Fail(ioError("setsockopt", errno));
  }
  return core::Ok();
}

core::Status Conn::WriteAll(const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error rather than a SIGPIPE, which by
    // default ends the process. send may take just part of the buffer, so the loop continues from
    // there.
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(ioError("write", errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return core::Ok();
}

// Returns what one recv delivers, possibly less than size; 0 for a non-zero size means the peer
// has finished sending.
core::Result<std::size_t> Conn::Read(void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::Fail(ioError("read", errno));
  }
}

core::Status Conn::ReadFull(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    auto n = Read(p + got, size - got);
    if (!n) return core::Fail(n.error());
    // An end before the first byte is a plain "EOF"; after 3 of 8 bytes it is "unexpected EOF", so
    // callers can tell a finished stream from a cut one.
    if (*n == 0) return core::Fail(got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  return core::Ok();
}

std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

std::string Conn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

}  // namespace tq::xnet

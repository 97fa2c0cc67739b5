#include "lib/xnet/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "lib/xnet/addr.h"
#include "lib/xnet/resolver.h"

namespace tq::xnet {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Each address gets an equal share of the time left, but never less than
// this (unless less is left), so one black-holed address cannot starve the
// others.
constexpr core::Duration kMinAttempt = std::chrono::seconds(2);

core::Result<int> dialPort(std::string_view port) {
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
    long value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      if (value > 65535) return core::Fail(fmt::format("address {}: invalid port", port));
    }
    return static_cast<int>(value);
  }
  return LookupPort(port);
}

void setKeepAlive(int fd, core::Duration period) {
  if (period <= core::Duration::zero()) return;
  // Whole seconds, rounded up: the kernel takes no fractions.
  auto secs = std::chrono::ceil<std::chrono::seconds>(period).count();
  int on = 1, s = static_cast<int>(std::max<std::int64_t>(1, secs));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s);
}

// One connection attempt; "connect: <reason>" or "i/o timeout" on failure.
core::Result<Conn> connectTo(const IP& ip, int port, std::optional<SteadyClock::time_point> deadline) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.Len() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sin->sin_addr, ip.Bytes(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, ip.Bytes(), 16);
    len = sizeof(sockaddr_in6);
  }
  Conn conn(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn.Valid()) return core::Fail(core::Error(fmt::format("socket: {}", NetErrnoText(errno)), errno));
  if (::connect(conn.Fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return core::Fail(core::Error(fmt::format("connect: {}", NetErrnoText(errno)), errno));
    }
    for (;;) {
      int waitMs = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
        if (left <= 0) return core::Fail(core::Error("i/o timeout", ETIMEDOUT));
        waitMs = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
      }
      pollfd pfd{conn.Fd(), POLLOUT, 0};
      int rc = ::poll(&pfd, 1, waitMs);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return core::Fail(core::Error(fmt::format("poll: {}", NetErrnoText(errno)), errno));
      if (rc == 0) continue;  // the deadline test above ends the wait
      break;
    }
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    ::getsockopt(conn.Fd(), SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr != 0) return core::Fail(core::Error(fmt::format("connect: {}", NetErrnoText(soErr)), soErr));
  }
  return conn;
}

core::Result<Conn> dial(const DialContext* ctx, std::string_view network, std::string_view address,
                        core::Duration dialLimit, core::Duration rwLimit) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return core::Fail(fmt::format("dial {}: unknown network {}", network, network));
  }
  auto opError = [&](std::string_view detail) { return core::Fail(fmt::format("dial {}: {}", network, detail)); };
  auto split = SplitHostPort(address);
  if (!split) return opError(split.error().Message());
  auto port = dialPort(split->second);
  if (!port) return opError(port.error().Message());

  std::vector<IP> addrs;
  const std::string& host = split->first;
  if (host.empty()) {
    addrs.push_back(IP::V4(127, 0, 0, 1));  // the local system, as ":port" means
  } else if (IP literal = ParseIP(host)) {
    addrs.push_back(literal.To4() ? literal.To4() : literal);
  } else {
    auto resolved = LookupHost(host);
    if (!resolved) return opError(resolved.error().Message());
    addrs = std::move(*resolved);
  }
  std::erase_if(addrs, [&](const IP& ip) {
    return (network == "tcp4" && ip.Len() != 4) || (network == "tcp6" && ip.Len() != 16);
  });
  if (addrs.empty()) return opError(fmt::format("address {}: no suitable address found", address));

  std::optional<SteadyClock::time_point> deadline;
  auto now = SteadyClock::now();
  if (dialLimit > core::Duration::zero()) {
    deadline = now + std::chrono::duration_cast<SteadyClock::duration>(dialLimit);
  }
  if (ctx != nullptr && (!deadline || ctx->deadline < *deadline)) deadline = ctx->deadline;

  std::optional<core::Error> first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    std::optional<SteadyClock::time_point> attemptDeadline = deadline;
    if (deadline) {
      auto left = *deadline - SteadyClock::now();
      auto share = left / static_cast<long>(addrs.size() - i);
      if (share < kMinAttempt) share = std::min<SteadyClock::duration>(left, kMinAttempt);
      attemptDeadline = SteadyClock::now() + share;
    }
    std::string target = JoinHostPort(addrs[i].String(), std::to_string(*port));
    auto conn = connectTo(addrs[i], *port, attemptDeadline);
    if (conn) {
      int on = 1;
      ::setsockopt(conn->Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setKeepAlive(conn->Fd(), KeepAlivePeriod(dialLimit));
      // Callers read and write blocking; limits come from SetIOTimeout.
      ::fcntl(conn->Fd(), F_SETFL, ::fcntl(conn->Fd(), F_GETFL) & ~O_NONBLOCK);
      if (rwLimit > core::Duration::zero()) {
        if (auto ok = conn->SetIOTimeout(rwLimit); !ok) return core::Fail(ok.error());
      }
      return conn;
    }
    if (!first)
      first = core::Error(fmt::format("dial {} {}: {}", network, target, conn.error().Message()), conn.error().Errno());
    if (deadline && SteadyClock::now() >= *deadline) break;
  }
  return core::Fail(*first);
}

}  // namespace

core::Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view address,
                        core::Duration dialLimit, core::Duration rwLimit) {
  auto conn = dial(ctx, network, address, dialLimit, rwLimit);
  if (!conn) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx != nullptr, network, address, core::DurationText(dialLimit),
                core::DurationText(rwLimit), conn.error().Message());
  }
  return conn;
}

core::Result<Conn> DirectDialer::Dial(std::string_view network, std::string_view address) const {
  return xnet::Dial(nullptr, network, address, dialTimeout_, rwTimeout_);
}

core::Result<int> LookupPort(std::string_view service) {
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  std::string name(service);
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return static_cast<int>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  }
  return core::Fail(fmt::format("lookup tcp/{}: unknown port", service));
}

}  // namespace tq::xnet

#include "lib/xnet/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "lib/xnet/resolver.h"
#include "lib/xnet/testing/fake_servers.h"
#include "testing/matchers.h"

namespace tq::xnet {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using xnet::testing::ScriptedServer;
using namespace std::chrono_literals;

// A loopback port with nobody listening.
int closedPort() {
  ScriptedServer gone([](Conn&) {});
  return gone.Port();
}

// A listener whose backlog is full: further connection attempts hang.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::vector<int> fillers_;
};

TEST(Dial, FailureIsReturnedAndLogged) {
  int port = closedPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string want = "dial tcp " + addr + ": connect: connection refused";
  log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
  EXPECT_ERROR(Dial("tcp", addr, 30s), want);
  DialContext ctx{std::chrono::steady_clock::now() + 5s};
  EXPECT_ERROR(Dial(&ctx, "tcp", addr, 1500ms, 0s), want);
  EXPECT_THAT(capture.Lines(), ElementsAre(EndsWith("] Dial(false, tcp, " + addr + ", 30s, 0s) failed: " + want),
                                           EndsWith("] Dial(true, tcp, " + addr + ", 1.5s, 0s) failed: " + want)));
  EXPECT_THAT(capture.Lines(), Each(StartsWith("[DEBUG] ")));
}

TEST(Dial, AddressErrors) {
  Resolvers fake{
      .system = [](std::string_view host) -> core::Result<std::vector<IP>> {
        return core::Fail("lookup " + std::string(host) + ": no such host");
      },
      .builtin = [](std::string_view) -> core::Result<std::vector<IP>> { return core::Fail("unused"); },
  };
  ScopedResolvers scoped(fake);
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"udp", "127.0.0.1:53", "dial udp: unknown network udp"},
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"tcp", "127.0.0.1:no-such-service", "dial tcp: lookup tcp/no-such-service: unknown port"},
      {"tcp", "nohost.test:80", "dial tcp: lookup nohost.test: no such host"},
      {"tcp6", "127.0.0.1:80", "dial tcp6: address 127.0.0.1:80: no suitable address found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_ERROR(Dial(nullptr, c.network, c.address, 1s, 0s), c.want);
  }
}

TEST(Dial, ConnectionSettings) {
  ScriptedServer server([](Conn& c) { xnet::testing::ReadUntilClosed(c); });
  auto conn = Dial(nullptr, "tcp", server.Addr(), 30s, 250ms);
  ASSERT_OK(conn);
  int on = 0, idle = 0, interval = 0;
  socklen_t len = sizeof on;
  ::getsockopt(conn->Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  ::getsockopt(conn->Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  ::getsockopt(conn->Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 23);  // three quarters of 30s, whole seconds rounded up
  EXPECT_EQ(interval, 23);
  EXPECT_EQ(::fcntl(conn->Fd(), F_GETFL) & O_NONBLOCK, 0);
  timeval tv{};
  socklen_t tvLen = sizeof tv;
  ::getsockopt(conn->Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &tvLen);
  EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 250, 10);  // the kernel rounds to its tick
  char b;
  EXPECT_ERROR(conn->ReadFull(&b, 1), "read: i/o timeout");
  EXPECT_EQ(conn->RemoteAddr(), server.Addr());
}

TEST(Dial, TriesEveryResolvedAddress) {
  ScriptedServer server([](Conn& c) { xnet::testing::ReadUntilClosed(c); });
  Resolvers fake{
      .system = [](std::string_view) -> core::Result<std::vector<IP>> {
        // Nothing listens on 127.0.0.2 for this port.
        return std::vector<IP>{IP::V4(127, 0, 0, 2), IP::V4(127, 0, 0, 1)};
      },
      .builtin = [](std::string_view) -> core::Result<std::vector<IP>> { return core::Fail("unused"); },
  };
  ScopedResolvers scoped(fake);
  auto conn = Dial("tcp", "db.test:" + std::to_string(server.Port()), 5s);
  ASSERT_OK(conn);
  EXPECT_EQ(conn->RemoteAddr(), server.Addr());
}

TEST(Dial, LimitAndContextCutAHangingConnect) {
  FullListener full;
  std::string addr = "127.0.0.1:" + std::to_string(full.Port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_ERROR(Dial("tcp", addr, 200ms), "dial tcp " + addr + ": i/o timeout");
  DialContext ctx{std::chrono::steady_clock::now() + 200ms};
  EXPECT_ERROR(Dial(&ctx, "tcp", addr, 30s, 0s), "dial tcp " + addr + ": i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace tq::xnet

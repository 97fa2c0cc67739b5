// Plays arbitrary bytes as a SOCKS5 proxy's side of the handshake: the
// client dials the proxy through a socket pair whose other end has already
// sent the bytes and closed for writing, so no read waits. The first byte
// chooses whether the client offers a user name and password and which
// form of destination it asks for; the rest is what the proxy sends. Any
// crash, hang, leak or sanitizer report is a fault, and so is a handshake
// that succeeds but takes more or fewer bytes than its replies hold: what
// follows them is the relayed stream.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/xnet/proxy/socks5.h"

namespace xnet = tq::xnet;
namespace proxy = tq::xnet::proxy;

namespace {

// The handshake reads a few hundred bytes at most; more only fills the
// socket's buffer.
constexpr size_t kMaxSent = 4096;

// Hands out the client's end of a socket pair whose proxy end has sent
// `sent` and shut down for writing; the proxy end stays open until the
// dialer goes, so the client's requests are taken in.
class playback final : public proxy::Dialer {
 public:
  explicit playback(std::string_view sent) : sent_(sent) {}
  ~playback() override {
    if (proxyEnd_ >= 0) ::close(proxyEnd_);
  }

  tq::core::Result<xnet::Conn> Dial(std::string_view, std::string_view) const override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    proxyEnd_ = fds[1];
    size_t done = 0;
    while (done < sent_.size()) {
      const ssize_t n = ::send(proxyEnd_, sent_.data() + done, sent_.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    if (::shutdown(proxyEnd_, SHUT_WR) != 0) std::abort();
    return xnet::Conn(fds[0]);
  }

 private:
  std::string_view sent_;
  mutable int proxyEnd_ = -1;
};

// How many bytes a proxy's successful replies take, read from them as the
// protocol lays them out.
size_t repliesSize(std::string_view sent) {
  auto at = [&](size_t i) { return static_cast<std::uint8_t>(sent.at(i)); };
  size_t pos = 2;            // version, chosen method
  if (at(1) == 2) pos += 2;  // user name and password: version, status
  const std::uint8_t type = at(pos + 3);
  pos += 4;  // version, status, reserved, address type
  if (type == 1) pos += 4;
  else if (type == 4) pos += 16;
  else pos += 1 + at(pos);  // a name with its length
  return pos + 2;           // the port
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, std::min(size - 1, kMaxSent));
  static constexpr std::string_view kDestinations[] = {"localhost:3306", "127.0.0.1:3306", "[::1]:3306"};
  const std::string_view destination = kDestinations[(choice >> 1) % 3];

  auto forward = std::make_shared<playback>(sent);
  proxy::Socks5 client((choice & 1) != 0 ? "user" : "", (choice & 1) != 0 ? "secret" : "", "tcp", "127.0.0.1:1080",
                       forward);
  client.SetHandshakeLimit(std::chrono::seconds(5));
  auto conn = client.Dial("tcp", destination);
  if (!conn) return 0;

  // What the relayed connection yields is what the proxy sent after its
  // replies.
  std::string relayed;
  char buf[4096];
  for (size_t reads = 0; reads <= sent.size(); ++reads) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n) std::abort();
    if (*n == 0) break;
    relayed.append(buf, *n);
  }
  const size_t taken = repliesSize(sent);
  if (taken > sent.size() || relayed != sent.substr(taken)) std::abort();
  return 0;
}

#include "lib/xnet/proxy/socks5.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "lib/xnet/addr.h"

namespace tq::xnet::proxy {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kAuthNone = 0;
constexpr std::uint8_t kAuthPassword = 2;
constexpr std::uint8_t kAuthRejected = 0xff;
constexpr std::uint8_t kAuthPasswordVersion = 1;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kAddrIPv4 = 1;
constexpr std::uint8_t kAddrDomain = 3;
constexpr std::uint8_t kAddrIPv6 = 4;

constexpr std::array<std::string_view, 9> kReplyTexts = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

// strconv-style integer: optional sign, decimal digits, no overflow.
bool parseInt(std::string_view text, long* out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = negative ? -value : value;
  return true;
}

}  // namespace

std::string_view Socks5ReplyText(unsigned status) {
  return status < kReplyTexts.size() ? kReplyTexts[status] : "unknown error";
}

Socks5::Socks5(std::string user, std::string password, std::string network, std::string addr, DialerPtr forward)
    : user_(std::move(user)),
      password_(std::move(password)),
      network_(std::move(network)),
      addr_(std::move(addr)),
      forward_(std::move(forward)) {}

core::Result<Conn> Socks5::Dial(std::string_view network, std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return core::Fail(fmt::format("proxy: no support for SOCKS5 proxy connections of type {}", network));
  }
  auto conn = forward_->Dial(network_, addr_);
  if (!conn) return conn;
  auto split = SplitHostPort(address);
  if (!split) return core::Fail(split.error());
  const auto& [host, portText] = *split;
  long port = 0;
  if (!parseInt(portText, &port)) return core::Fail("proxy: failed to parse port number: " + portText);
  if (port < 1 || port > 0xffff) return core::Fail("proxy: port number out of range: " + portText);
  if (handshakeLimit_ > core::Duration::zero()) {
    if (auto ok = conn->SetIOTimeout(handshakeLimit_); !ok) return core::Fail(ok.error());
  }
  if (auto ok = handshake(*conn, host, static_cast<int>(port)); !ok) return core::Fail(ok.error());
  if (handshakeLimit_ > core::Duration::zero()) {
    if (auto ok = conn->SetIOTimeout(core::Duration::zero()); !ok) return core::Fail(ok.error());
  }
  return conn;
}

core::Status Socks5::handshake(Conn& conn, std::string_view host, int port) const {
  auto ioFail = [&](std::string_view what, const core::Error& err) {
    return core::Fail(fmt::format("proxy: {} SOCKS5 proxy at {}: {}", what, addr_, err.Message()));
  };

  std::vector<std::uint8_t> buf = {kVersion};
  if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
    buf.insert(buf.end(), {2, kAuthNone, kAuthPassword});
  } else {
    buf.insert(buf.end(), {1, kAuthNone});
  }
  if (auto ok = conn.WriteAll(buf.data(), buf.size()); !ok) return ioFail("failed to write greeting to", ok.error());
  std::uint8_t reply[4];
  if (auto ok = conn.ReadFull(reply, 2); !ok) return ioFail("failed to read greeting from", ok.error());
  if (reply[0] != kVersion) {
    return core::Fail(fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", addr_, reply[0]));
  }
  if (reply[1] == kAuthRejected)
    return core::Fail(fmt::format("proxy: SOCKS5 proxy at {} requires authentication", addr_));

  if (reply[1] == kAuthPassword) {
    buf = {kAuthPasswordVersion, static_cast<std::uint8_t>(user_.size())};
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<std::uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto ok = conn.WriteAll(buf.data(), buf.size()); !ok) {
      return ioFail("failed to write authentication request to", ok.error());
    }
    if (auto ok = conn.ReadFull(reply, 2); !ok) return ioFail("failed to read authentication reply from", ok.error());
    if (reply[1] != 0) return core::Fail(fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", addr_));
  }

  buf = {kVersion, kConnect, 0};
  if (IP ip = ParseIP(host)) {
    if (IP v4 = ip.To4()) {
      buf.push_back(kAddrIPv4);
      buf.insert(buf.end(), v4.Bytes(), v4.Bytes() + 4);
    } else {
      buf.push_back(kAddrIPv6);
      buf.insert(buf.end(), ip.Bytes(), ip.Bytes() + 16);
    }
  } else {
    if (host.size() > 255) return core::Fail(fmt::format("proxy: destination hostname too long: {}", host));
    buf.push_back(kAddrDomain);
    buf.push_back(static_cast<std::uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<std::uint8_t>(port >> 8));
  buf.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (auto ok = conn.WriteAll(buf.data(), buf.size()); !ok)
    return ioFail("failed to write connect request to", ok.error());

  if (auto ok = conn.ReadFull(reply, 4); !ok) return ioFail("failed to read connect reply from", ok.error());
  if (std::string_view failure = Socks5ReplyText(reply[1]); !failure.empty()) {
    return core::Fail(fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", addr_, failure));
  }

  std::size_t discard = 0;
  switch (reply[3]) {
    case kAddrIPv4: discard = 4; break;
    case kAddrIPv6: discard = 16; break;
    case kAddrDomain: {
      std::uint8_t len = 0;
      if (auto ok = conn.ReadFull(&len, 1); !ok) return ioFail("failed to read domain length from", ok.error());
      discard = len;
      break;
    }
    default:
      return core::Fail(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}", reply[3], addr_));
  }
  std::uint8_t skip[256];
  if (discard > 0) {
    if (auto ok = conn.ReadFull(skip, discard); !ok) return ioFail("failed to read address from", ok.error());
  }
  if (auto ok = conn.ReadFull(skip, 2); !ok) return ioFail("failed to read port from", ok.error());
  return core::Ok();
}

}  // namespace tq::xnet::proxy

#pragma once
// The SOCKS5 client (RFC 1928, with the username/password method of
// RFC 1929). Built by FromURL for "socks" and "socks5" proxy URLs.

#include <string>
#include <string_view>

#include "lib/core/time.h"
#include "lib/xnet/dial.h"
#include "lib/xnet/proxy/dialer.h"

namespace tq::xnet::proxy {

// The text of a SOCKS5 reply status: "" for success, "unknown error" past
// the known codes.
std::string_view Socks5ReplyText(unsigned status);

class Socks5 : public Dialer {
 public:
  // `addr` is the proxy's "host:port"; `forward` reaches it.
  Socks5(std::string user, std::string password, std::string network, std::string addr, DialerPtr forward);

  // Connects to the proxy and asks it to relay to `address`; host names are
  // passed on unresolved. The handshake's reads and writes each get at most
  // HandshakeLimit(), so a proxy that stops answering cannot hold a request
  // forever; the relayed connection has no such limit.
  core::Result<Conn> Dial(std::string_view network, std::string_view address) const override;

  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Network() const { return network_; }
  const std::string& Addr() const { return addr_; }
  const DialerPtr& Forward() const { return forward_; }
  core::Duration HandshakeLimit() const { return handshakeLimit_; }
  void SetHandshakeLimit(core::Duration limit) { handshakeLimit_ = limit; }

 private:
  core::Status handshake(Conn& conn, std::string_view host, int port) const;

  std::string user_;
  std::string password_;
  std::string network_;
  std::string addr_;
  DialerPtr forward_;
  core::Duration handshakeLimit_ = kDialTimeout;
};

}  // namespace tq::xnet::proxy

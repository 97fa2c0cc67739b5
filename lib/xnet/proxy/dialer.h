#pragma once
// The dialing interface through which the HTTP transport reaches its
// destinations, and the process-wide forward ("direct") dialer that proxies
// use to reach themselves.

#include <memory>
#include <string_view>

#include "lib/core/error.h"
#include "lib/xnet/conn.h"

namespace tq::xnet::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connection to `address` ("host:port") over `network` ("tcp", "tcp4",
  // "tcp6"). Dialers hold no mutable state, so one serves every thread.
  virtual core::Result<Conn> Dial(std::string_view network, std::string_view address) const = 0;
};
using DialerPtr = std::shared_ptr<const Dialer>;

// The direct dialer that NetSetup installs (a 30-second direct dialer
// before that). FromEnvironment returns this very object when no SOCKS proxy
// is configured, so callers compare pointers to tell.
DialerPtr Direct();
void SetDirect(DialerPtr dialer);

}  // namespace tq::xnet::proxy

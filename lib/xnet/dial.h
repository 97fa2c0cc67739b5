#pragma once
// Direct TCP connections: the transport's connections, the SOCKS client's way
// to its proxy, and the probes.

#include <chrono>
#include <string_view>

#include "lib/core/error.h"
#include "lib/core/time.h"
#include "lib/xnet/conn.h"
#include "lib/xnet/proxy/dialer.h"

namespace tq::xnet {

inline constexpr core::Duration kDialTimeout = std::chrono::seconds(30);

// Dialled connections probe an idle peer after three quarters of the dial
// limit.
constexpr core::Duration KeepAlivePeriod(core::Duration dialLimit) { return dialLimit * 3 / 4; }

// What a request hands down to its dials: its own deadline, which cuts a dial
// short when it comes first.
struct DialContext {
  std::chrono::steady_clock::time_point deadline;
};

// Resolves the host (through the process's resolver) and connects to its
// addresses in turn within `dialLimit` (zero: no limit of its own). The
// connection gets TCP keep-alive at KeepAlivePeriod(dialLimit) and, when
// rwLimit is not zero, that limit on every read and write. A failure is logged
// at DEBUG and returned: "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp: lookup nohost: no such host", "dial tcp 10.0.0.1:80: i/o timeout".
core::Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view address,
                        core::Duration dialLimit, core::Duration rwLimit);
inline core::Result<Conn> Dial(std::string_view network, std::string_view address, core::Duration dialLimit) {
  return Dial(nullptr, network, address, dialLimit, core::Duration::zero());
}

// The port of a TCP service named in the system's services database
// (/etc/services: "mysql" is 3306); "lookup tcp/<name>: unknown port".
core::Result<int> LookupPort(std::string_view service);

// The direct dialer: Dial without a context, with fixed limits.
class DirectDialer : public proxy::Dialer {
 public:
  explicit DirectDialer(core::Duration dialTimeout = kDialTimeout, core::Duration rwTimeout = core::Duration::zero())
      : dialTimeout_(dialTimeout), rwTimeout_(rwTimeout) {}
  core::Result<Conn> Dial(std::string_view network, std::string_view address) const override;
  core::Duration DialTimeout() const { return dialTimeout_; }

 private:
  core::Duration dialTimeout_;
  core::Duration rwTimeout_;
};

}  // namespace tq::xnet

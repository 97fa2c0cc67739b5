#pragma once
// The process-wide HTTP transport (libcurl) and its one-time set-up.
//
// Connections: every connection is opened by our own dialer (Dial, or a proxy
// dialer for SOCKS) from libcurl's open-socket hook, so the dial limit,
// keep-alive, the resolver switch and the SOCKS client apply to all traffic.
// libcurl is handed a stand-in address for each name (CURLOPT_RESOLVE) and
// never resolves anything itself; host names reach a SOCKS proxy unresolved.
//
// Reuse: libcurl does not support one connection cache shared by concurrent
// threads, so the transport keeps a pool of handles, each with its own
// connections; a request borrows an idle one (preferring one that last
// talked to the same destination) and gives it back, so sequential requests
// from any thread reuse the same connection. DNS entries and TLS sessions
// are shared across all handles through a share handle.
//
// Time limits: the dial limit is Dial's. libcurl has a single connect
// timeout, so the TLS handshake limit (from the end of the dial until the
// request can be sent), the answer-head limit (from the moment the request
// is written) and the overall limit are kept by the transport itself: each
// transfer runs in a multi handle of its own, and the waits in
// curl_multi_poll end when the next limit is due. libcurl's connect (dial +
// TLS) and overall timeouts stay as backstops just behind them.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/core/error.h"
#include "lib/core/time.h"
#include "lib/xnet/dial.h"
#include "lib/xnet/http.h"
#include "lib/xnet/proxy/dialer.h"
#include "lib/xnet/url.h"

namespace tq::xnet {

inline constexpr core::Duration kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr core::Duration kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr core::Duration kClientTimeout = std::chrono::seconds(60);

// Chooses the proxy for one request URL: none for a direct connection.
using ProxyFunc = std::function<core::Result<std::optional<Url>>(const Url& request)>;

struct TransportSettings {
  core::Duration dialTimeout = kDialTimeout;
  core::Duration tlsHandshakeTimeout = kTLSHandshakeTimeout;
  // From the moment the request (body included) is written.
  core::Duration responseHeaderTimeout = kResponseHeaderTimeout;
  core::Duration idleConnTimeout = kIdleConnTimeout;
  // Overall limit of a request whose HttpRequest::timeout is zero.
  core::Duration timeout = kClientTimeout;
  // Accept any server certificate and any name in it.
  bool skipVerify = false;
  // When not empty, the only trusted roots (PEM); it must outlive the
  // transport.
  std::string_view rootsPem{};
  // HTTP or HTTPS proxy per request; unset means none (the environment's
  // proxy variables are not looked at).
  ProxyFunc proxy{};
  // When set, every connection is dialled through it (a SOCKS dialer).
  proxy::DialerPtr dialer{};
  // Idle easy handles kept for reuse.
  std::size_t maxIdleHandles = 16;
};

class Transport : public HttpClient {
 public:
  explicit Transport(TransportSettings settings = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Safe for concurrent use. A request that runs past its overall limit is
  // cancelled with two WARN lines: "Cancelling request with uri %q" and
  // "Request with uri %q successfully cancelled after %v".
  core::Result<HttpResponse> Do(const HttpRequest& request) override;

  const TransportSettings& Settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether requests to `host` (a URL's host, brackets allowed) always go
// direct, whatever proxy is set up: link-local IPv4 hosts (text beginning
// "169.254.", where the cloud instance-metadata service answers) and the
// metadata services' IPv6 addresses fd00:ec2::254 and fd00:ec2::23. Their
// answers hold the machine's cloud credentials.
// Example: NeverProxied("169.254.169.254") is true, NeverProxied("10.0.0.1") false.
bool NeverProxied(std::string_view host);

// Builds the process-wide transport and installs it as the default client:
// proxyUri "auto" (SOCKS from SOCKS_SERVER/ALL_PROXY/all_proxy, else the
// HTTP_PROXY/HTTPS_PROXY/NO_PROXY choice), "" (no proxy), an http or https
// proxy URL, or a socks or socks5 URL (no proxy is used for the hosts of
// NeverProxied); any other scheme gives "unknown scheme <scheme>". skipCerts
// accepts any certificate; overrideOsCerts trusts only the embedded bundle.
// Also makes a 30-second DirectDialer the proxy package's forward dialer.
core::Status NetSetup(std::string_view proxyUri, bool overrideOsCerts, bool skipCerts);

}  // namespace tq::xnet

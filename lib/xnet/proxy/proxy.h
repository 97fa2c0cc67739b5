#pragma once
// Building proxy dialers from a URL or from the environment (SOCKS_SERVER,
// ALL_PROXY, all_proxy, with NO_PROXY / no_proxy as the bypass list).

#include <functional>
#include <string>

#include "lib/core/error.h"
#include "lib/xnet/proxy/dialer.h"
#include "lib/xnet/proxy/per_host.h"
#include "lib/xnet/proxy/socks5.h"
#include "lib/xnet/url.h"

namespace tq::xnet::proxy {

// "socks" and "socks5" URLs give a Socks5 dialer that reaches the proxy
// through `forward`; port 1080 when the URL has none. Errors:
// "proxy: invalid URL", "proxy: invalid Host <host>", "proxy: invalid port in
// <host>", "proxy: unknown scheme: <scheme>".
core::Result<DialerPtr> FromURL(const Url* url, DialerPtr forward);

// Reads an environment variable; "" when unset.
using EnvLookup = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

// The first of SOCKS_SERVER, ALL_PROXY, all_proxy that makes a SOCKS dialer
// ("host[:port]" alone counts as socks://host[:port]; anything unusable, an
// http URL say, is skipped), wrapped in a PerHost with NO_PROXY (or no_proxy)
// when that is set. Direct() itself when none does.
DialerPtr FromEnvironment(const EnvLookup& getenv = ProcessEnv);

}  // namespace tq::xnet::proxy

#include "lib/xnet/proxy/proxy.h"

#include <cstdlib>

#include "lib/xnet/addr.h"

namespace tq::xnet::proxy {

std::string ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

core::Result<DialerPtr> FromURL(const Url* url, DialerPtr forward) {
  if (url == nullptr || url->scheme.empty() || url->Hostname().empty()) return core::Fail("proxy: invalid URL");
  std::string user, password;
  if (url->hasUser) {
    user = url->username;
    if (url->hasPassword) password = url->password;
  }
  std::string hostPort = url->host;
  if (url->Port().empty()) {
    if (!SplitHostPort(hostPort + ":1080")) return core::Fail("proxy: invalid Host " + hostPort);
    hostPort += ":1080";
  } else {
    long value = 0;
    for (char c : url->Port()) {  // digits only: Port() holds nothing else
      value = value * 10 + (c - '0');
      if (value > 65535) break;
    }
    if (value < 1 || value > 65535) return core::Fail("proxy: invalid port in " + hostPort);
  }
  if (url->scheme == "socks5" || url->scheme == "socks") {
    return DialerPtr(std::make_shared<Socks5>(user, password, "tcp", hostPort, std::move(forward)));
  }
  return core::Fail("proxy: unknown scheme: " + url->scheme);
}

DialerPtr FromEnvironment(const EnvLookup& getenv) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = getenv(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = ParseURL(value);
    if (!url) continue;
    auto dialer = FromURL(&*url, Direct());
    if (!dialer) continue;
    std::string noProxy = getenv("NO_PROXY");
    if (noProxy.empty()) noProxy = getenv("no_proxy");
    if (noProxy.empty()) return *dialer;
    auto perHost = NewPerHost(*dialer, Direct());
    perHost->AddFromString(noProxy);
    return perHost;
  }
  return Direct();
}

}  // namespace tq::xnet::proxy

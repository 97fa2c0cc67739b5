#pragma once
// The customary choice of an HTTP(S) proxy from the environment: HTTPS_PROXY
// for https URLs, HTTP_PROXY for http URLs (upper case first, then lower
// case), NO_PROXY listing what goes direct. Requests to localhost and
// loopback addresses never use a proxy.

#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/xnet/addr.h"
#include "lib/xnet/proxy/proxy.h"
#include "lib/xnet/url.h"

namespace tq::xnet {

class EnvProxySelector {
 public:
  // Reads the variables once; later changes to the environment are not seen.
  static EnvProxySelector FromEnvironment(const proxy::EnvLookup& getenv = proxy::ProcessEnv);
  EnvProxySelector(std::string httpProxy, std::string httpsProxy, std::string noProxy);

  // The proxy for a request URL, none for a direct connection. A variable
  // that is no URL even with "http://" in front gives
  // `invalid proxy address "<value>": <reason>`.
  core::Result<std::optional<Url>> ProxyFor(const Url& request) const;

 private:
  struct domainMatch {
    std::string suffix;  // begins with "."
    std::string port;    // "" matches any
    bool matchHost;      // the entry had no leading ".": the bare name matches too
  };
  struct ipMatch {
    IP ip;
    std::string port;
  };

  bool useProxy(const std::string& hostPort) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  bool all_ = false;  // NO_PROXY=*
  std::vector<IPNet> cidrs_;
  std::vector<ipMatch> ips_;
  std::vector<domainMatch> domains_;
};

}  // namespace tq::xnet

#include "lib/xnet/env_proxy.h"

#include <fmt/format.h>

#include "lib/core/redact.h"
#include "lib/core/text.h"

namespace tq::xnet {

namespace {

std::string lowerTrim(std::string_view s) { return core::AsciiLower(core::Trim(s)); }

std::string firstSet(const proxy::EnvLookup& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

core::Result<std::optional<Url>> parseProxy(const std::string& value) {
  if (value.empty()) return std::optional<Url>();
  auto url = ParseURL(value);
  if (!url || url->scheme.empty() || url->host.empty()) {
    // "proxy:3128" and bare names mean an http proxy.
    if (auto withScheme = ParseURL("http://" + value)) return std::optional<Url>(*withScheme);
  }
  if (!url)
    return core::Fail(fmt::format("invalid proxy address {}: {}", core::Quote(core::RedactURIPassword(value)),
                                  url.error().Message()));
  return std::optional<Url>(*url);
}

}  // namespace

EnvProxySelector EnvProxySelector::FromEnvironment(const proxy::EnvLookup& getenv) {
  return EnvProxySelector(firstSet(getenv, "HTTP_PROXY", "http_proxy"), firstSet(getenv, "HTTPS_PROXY", "https_proxy"),
                          firstSet(getenv, "NO_PROXY", "no_proxy"));
}

EnvProxySelector::EnvProxySelector(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : httpProxy_(std::move(httpProxy)), httpsProxy_(std::move(httpsProxy)) {
  for (const std::string& raw : core::Split(noProxy, ',')) {
    std::string entry = lowerTrim(raw);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      return;
    }
    if (auto net = ParseCIDR(entry)) {
      cidrs_.push_back(*net);
      continue;
    }
    std::string host = entry, port;
    if (auto split = SplitHostPort(entry)) {
      host = split->first;
      port = split->second;
      if (host.empty()) continue;  // ":80" alone names nothing
    }
    if (IP ip = ParseIP(host)) {
      ips_.push_back({ip, port});
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    bool matchHost = false;
    if (host[0] != '.') {
      matchHost = true;
      host = "." + host;
    }
    domains_.push_back({host, port, matchHost});
  }
}

bool EnvProxySelector::useProxy(const std::string& hostPort) const {
  if (hostPort.empty()) return true;
  auto split = SplitHostPort(hostPort);
  if (!split) return false;
  const auto& [rawHost, port] = *split;
  if (rawHost == "localhost") return false;
  IP ip = ParseIP(rawHost);
  if (ip && ip.IsLoopback()) return false;
  if (all_) return false;
  std::string host = lowerTrim(rawHost);
  if (ip) {
    for (const IPNet& net : cidrs_)
      if (net.Contains(ip)) return false;
    for (const ipMatch& m : ips_)
      if (m.ip.Equal(ip) && (m.port.empty() || m.port == port)) return false;
  }
  for (const domainMatch& m : domains_) {
    bool hit = host.ends_with(m.suffix) || (m.matchHost && host == std::string_view(m.suffix).substr(1));
    if (hit && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

core::Result<std::optional<Url>> EnvProxySelector::ProxyFor(const Url& request) const {
  const std::string* value = nullptr;
  std::string defaultPort;
  if (request.scheme == "https") {
    value = &httpsProxy_;
    defaultPort = "443";
  } else if (request.scheme == "http") {
    value = &httpProxy_;
    defaultPort = "80";
  } else {
    return std::optional<Url>();
  }
  auto proxyUrl = parseProxy(*value);
  if (!proxyUrl || !*proxyUrl) return proxyUrl;
  std::string port = request.Port().empty() ? defaultPort : request.Port();
  if (!useProxy(JoinHostPort(lowerTrim(request.Hostname()), port))) return std::optional<Url>();
  return proxyUrl;
}

}  // namespace tq::xnet

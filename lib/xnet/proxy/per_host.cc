#include "lib/xnet/proxy/per_host.h"

#include "lib/core/text.h"

namespace tq::xnet::proxy {

void PerHost::AddFromString(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view entry =
        core::Trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!entry.empty()) {
      if (entry.find('/') != std::string_view::npos) {
        if (auto net = ParseCIDR(entry)) AddNetwork(*net);
      } else if (IP ip = ParseIP(entry)) {
        AddIP(ip);
      } else if (entry.starts_with("*.")) {
        AddZone(entry.substr(1));
      } else {
        AddHost(entry);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  bypassZones_.push_back(zone.starts_with('.') ? std::string(zone) : "." + std::string(zone));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  bypassHosts_.emplace_back(host);
}

const DialerPtr& PerHost::DialerFor(std::string_view host) const {
  if (IP ip = ParseIP(host)) {
    for (const IPNet& net : bypassNetworks_)
      if (net.Contains(ip)) return bypass_;
    for (const IP& bypassIP : bypassIPs_)
      if (bypassIP.Equal(ip)) return bypass_;
    return def_;
  }
  for (const std::string& zone : bypassZones_) {
    if (host.ends_with(zone)) return bypass_;
    if (host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const std::string& bypassHost : bypassHosts_)
    if (host == bypassHost) return bypass_;
  return def_;
}

core::Result<Conn> PerHost::Dial(std::string_view network, std::string_view address) const {
  auto split = SplitHostPort(address);
  if (!split) return core::Fail(split.error());
  return DialerFor(split->first)->Dial(network, address);
}

}  // namespace tq::xnet::proxy

#pragma once
// A dialer that sends some destinations around the proxy: those named in a
// NO_PROXY-style list (IP addresses, CIDR networks, "*.zone" suffixes, exact
// host names).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/xnet/addr.h"
#include "lib/xnet/proxy/dialer.h"

namespace tq::xnet::proxy {

class PerHost : public Dialer {
 public:
  // `def` serves destinations that are not bypassed, `bypass` the others.
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Comma-separated entries, white space around each ignored: "a/b" a CIDR
  // network (ignored when invalid), an IP address, "*.zone" a zone, anything
  // else an exact host name.
  void AddFromString(std::string_view text);
  void AddNetwork(const IPNet& net) { bypassNetworks_.push_back(net); }
  void AddIP(const IP& ip) { bypassIPs_.push_back(ip); }
  // "example.com", ".example.com" and "example.com." all become
  // ".example.com": names ending with it, and "example.com" itself.
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  core::Result<Conn> Dial(std::string_view network, std::string_view address) const override;

  // The dialer a destination host goes through.
  const DialerPtr& DialerFor(std::string_view host) const;

  const std::vector<IPNet>& Networks() const { return bypassNetworks_; }
  const std::vector<IP>& IPs() const { return bypassIPs_; }
  const std::vector<std::string>& Zones() const { return bypassZones_; }
  const std::vector<std::string>& Hosts() const { return bypassHosts_; }

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

inline std::shared_ptr<PerHost> NewPerHost(DialerPtr def, DialerPtr bypass) {
  return std::make_shared<PerHost>(std::move(def), std::move(bypass));
}

}  // namespace tq::xnet::proxy

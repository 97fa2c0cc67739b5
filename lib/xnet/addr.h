#pragma once
// IP addresses and the address:port texts that inventory and discovery
// normalise (bindings, ignore lists, manual hosts).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.h"

namespace tq::xnet {

// An IPv4 address (4 bytes) or an IPv6 address (16 bytes); default-built it
// is "none".
class IP {
 public:
  IP() = default;
  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // len must be 4 or 16.
  static IP FromBytes(const std::uint8_t* bytes, std::size_t len);

  explicit operator bool() const { return len_ != 0; }
  std::size_t Len() const { return len_; }
  const std::uint8_t* Bytes() const { return bytes_.data(); }

  // The 4-byte form of an IPv4 or IPv4-mapped address; none otherwise.
  IP To4() const;
  // The 16-byte form (IPv4 as mapped).
  IP To16() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;

  // Dotted quad, or the shortest IPv6 form (RFC 5952); "" for none. A mapped
  // address in 16-byte form is written dotted, as the same address is.
  std::string String() const;

  // Same address, whatever the form (4-byte IPv4 equals its mapped form).
  bool Equal(const IP& other) const;
  // Same form and bytes.
  bool operator==(const IP& other) const { return len_ == other.len_ && bytes_ == other.bytes_; }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t len_ = 0;
};

// A dotted IPv4 address (4 bytes, no leading zeros) or an IPv6 address
// (16 bytes, also when it is IPv4-mapped); none for anything else, zones
// included.
IP ParseIP(std::string_view text);

// An IP network in CIDR form; the address is masked.
struct IPNet {
  IP ip;
  int bits = 0;
  bool Contains(const IP& addr) const;
  std::string String() const;
};
core::Result<IPNet> ParseCIDR(std::string_view text);

// host:port, IPv6 hosts in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The strict split used for dial addresses: "host:port" or "[v6]:port"
// (the port may be empty or a name). Errors read
// "address <text>: missing port in address" and the like.
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// --- normalising address texts ---------------------------------------------

// "[...]" unwrapped, then an IP address; IPv4 and IPv4-mapped addresses come
// back in 4-byte form. None for anything else (and texts shorter than 2).
IP GetIP(std::string_view text);
// The canonical text of GetIP, or "".
std::string GetIPStr(std::string_view text);

// address:port or [address]:port; (none, 0) when either part is invalid.
std::pair<IP, int> GetIPandPort(std::string_view text);
std::pair<std::string, int> GetIPandPortStr(std::string_view text);

// Like GetIPandPort, also accepting "0:port" for any address; the result is
// "a.b.c.d:port" or "[v6]:port", or "".
std::string GetBindStr(std::string_view text);

// host:port with a host name or a (bracketed) IP address; ("", 0) when the
// text cannot be one.
std::pair<std::string, int> SplitHostAndPort(std::string_view text);

// GetBindStr's text when it has one; otherwise the host is resolved (system
// or built-in resolver) and every address becomes a bind text, in the
// resolver's order. Empty on any failure.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace tq::xnet

#pragma once
// URLs as the transport and the proxy settings read them: scheme, user
// information, host (with port) and the request URI.

#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace tq::xnet {

struct Url {
  std::string scheme{};  // lower case
  std::string opaque{};  // "scheme:opaque" forms such as "localhost:3128"
  bool hasUser = false;
  std::string username{};  // percent-decoded
  bool hasPassword = false;
  std::string password{};  // percent-decoded
  std::string host{};      // host or host:port; IPv6 addresses in brackets
  std::string path{};
  std::string rawQuery{};  // without "?"

  // The host without port and brackets; its port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // Path and query as sent in the request line: "/p?q".
  std::string RequestURI() const;
  // The URL as text again (user information percent-encoded).
  std::string String() const;
};

// Lenient like the URLs users type for proxies: "host:port" parses as the
// scheme "host", a bare name as a path, "scheme://" with an empty host. Other
// malformed texts give `parse "<text>": <reason>`.
core::Result<Url> ParseURL(std::string_view text);

}  // namespace tq::xnet

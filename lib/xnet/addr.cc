/*
 * Turns address texts into IP values and back, and splits or rebuilds host:port texts around them.
 * ParseIP reads the raw address text; GetIP wraps it to drop brackets and reduce mapped addresses
 * to 4 bytes. The address:port and bind functions reach GetIP through addrAndPort, so the same
 * address comes out in the same form. Failure is a none IP, an empty text or an empty list, except
 * in ParseCIDR and SplitHostPort, which return an error text. GetOrResolveBindStr looks a name up
 * when the text is not already a literal address.
 */
#include "lib/xnet/addr.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "lib/xnet/resolver.h"

namespace tq::xnet {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Reads 12 bytes from b, so the caller must first know that the address has 16.
bool isMapped(const std::uint8_t* b) { return std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0; }

// Decimal digits only, at most 65535.
bool parsePort(std::string_view text, int* port) {
  if (text.empty()) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value stays below 655360 and cannot overflow however long the
    // text is. Leading zeros pass: "0080" gives 80.
    if (value > 65535) return false;
  }
  *port = static_cast<int>(value);
  return true;
}

// strings.Split semantics: every separator splits, empty pieces kept.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// An IPv4 address must arrive in 4-byte form, as GetIP returns it: a 16-byte mapped one would be
// written dotted but inside brackets.
std::string bindText(const IP& ip, int port) {
  if (ip.Len() == 4) return fmt::format("{}:{}", ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

// The address:port rules shared by GetIPandPort and GetBindStr; allowZero
// admits "0:port" as the IPv6 any-address.
std::pair<IP, int> addrAndPort(std::string_view text, bool allowZero) {
  // Port 0 is also a valid parsed port, so callers test the IP to recognise failure.
  const std::pair<IP, int> none{IP(), 0};
  if (text.size() < 4 && !(allowZero && text.size() == 3)) return none;
  int port = 0;
  if (text[0] == '[') {
    // Splitting at "]:" keeps the colons inside the brackets together. "[::1]:80]:1" gives three
    // parts and is refused.
    auto parts = splitAll(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() <= 1 || parts[1].empty()) return none;
    if (!parsePort(parts[1], &port)) return none;
    IP ip = GetIP(parts[0]);
    if (!ip) return none;
    return {ip, port};
  }
  auto parts = splitAll(text, ":");
  if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
    if (!parsePort(parts[1], &port)) return none;
    IP ip = GetIP(parts[0]);
    if (!ip) return none;
    return {ip, port};
  }
  if (parts.size() == 2 && allowZero && parts[0] == "0" && !parts[1].empty()) {
    if (!parsePort(parts[1], &port)) return none;
    std::uint8_t any[16] = {};
    return {IP::FromBytes(any, 16), port};
  }
  // Unbracketed IPv6: the last colon ends the address, so "::1:9200" is ::1 with port 9200.
  if (parts.size() > 2) {
    size_t colon = text.rfind(':');
    if (!parsePort(text.substr(colon + 1), &port)) return none;
    IP ip = GetIP(text.substr(0, colon));
    if (!ip) return none;
    return {ip, port};
  }
  return none;
}

}  // namespace

// --- IP ----------------------------------------------------------------------

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes, 4);
}

// Bytes past len stay zero, which operator== relies on because it compares the whole array. A
// length other than 4 or 16 gives none.
IP IP::FromBytes(const std::uint8_t* bytes, std::size_t len) {
  IP ip;
  if (len != 4 && len != 16) return ip;
  std::memcpy(ip.bytes_.data(), bytes, len);
  ip.len_ = static_cast<std::uint8_t>(len);
  return ip;
}

IP IP::To4() const {
  if (len_ == 4) return *this;
  if (len_ == 16 && isMapped(bytes_.data())) return FromBytes(bytes_.data() + 12, 4);
  return IP();
}

IP IP::To16() const {
  if (len_ != 4) return *this;
  std::uint8_t b[16];
  std::memcpy(b, kMappedPrefix, 12);
  std::memcpy(b + 12, bytes_.data(), 4);
  return FromBytes(b, 16);
}

bool IP::IsLoopback() const {
  if (IP v4 = To4()) return v4.bytes_[0] == 127;
  if (len_ != 16) return false;
  static constexpr std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes_.data(), kLoop, 16) == 0;
}

bool IP::IsUnspecified() const {
  if (IP v4 = To4()) return v4.bytes_[0] == 0 && v4.bytes_[1] == 0 && v4.bytes_[2] == 0 && v4.bytes_[3] == 0;
  if (len_ != 16) return false;
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

bool IP::Equal(const IP& other) const {
  // None equals nothing here, not even another none, unlike with operator==.
  if (!*this || !other) return false;
  return To16().bytes_ == other.To16().bytes_;
}

std::string IP::String() const {
  if (len_ == 0) return "";
  if (IP v4 = To4()) return fmt::format("{}.{}.{}.{}", v4.bytes_[0], v4.bytes_[1], v4.bytes_[2], v4.bytes_[3]);
  // Longest run of at least two zero groups becomes "::" (the first one on a tie).
  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = bytes_[2 * i] << 8 | bytes_[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  // For 1:0:0:2:0:0:0:3 the best run starts at group 4 with length 3: "1:0:0:2" is followed by
  // "::", i moves to 6 and the loop's own step to 7, which appends "3".
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

IP ParseIP(std::string_view text) {
  // inet_pton reads a C string: a NUL would cut off whatever follows it.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return IP();
  std::string s(text);
  std::uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    // inet_pton rejects leading zeros and short forms such as "1.2.3".
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return IP::FromBytes(buf, 4);
    return IP();
  }
  // Mapped addresses stay at 16 bytes here; GetIP is what reduces them.
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return IP::FromBytes(buf, 16);
  return IP();
}

// --- IPNet ---------------------------------------------------------------------

bool IPNet::Contains(const IP& addr) const {
  if (!ip || !addr) return false;
  // The address is first brought to the network's form, so an IPv4 network matches mapped
  // addresses too; an address with no IPv4 form becomes none and lies outside.
  IP a = ip.Len() == 4 ? addr.To4() : addr.To16();
  if (!a || a.Len() != ip.Len()) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.Bytes(), ip.Bytes(), static_cast<size_t>(full)) != 0) return false;
  // Needed for full-length prefixes: with 128 bits full is 16, and reading that byte would run
  // past the address.
  if (rest == 0) return true;
  // For /33, full is 4 and rest is 1, so the mask is 0x80 and just the top bit of the fifth byte
  // is compared.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.Bytes()[full] & mask) == (ip.Bytes()[full] & mask);
}

std::string IPNet::String() const { return fmt::format("{}/{}", ip.String(), bits); }

core::Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return core::Fail(fmt::format("invalid CIDR address: {}", text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  IP ip = ParseIP(text.substr(0, slash));
  if (ip.Len() == 16 && text.substr(0, slash).find(':') == std::string_view::npos) return bad();
  std::string_view maskText = text.substr(slash + 1);
  if (!ip || maskText.empty() || maskText.size() > 3) return bad();
  int bits = 0;
  for (char c : maskText) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  if (bits > static_cast<int>(ip.Len()) * 8) return bad();
  std::uint8_t masked[16];
  std::memcpy(masked, ip.Bytes(), ip.Len());
  for (size_t i = 0; i < ip.Len(); ++i) {
    // keep is how many leading bits of byte i belong to the prefix. With /12, byte 0 keeps 8 (mask
    // 0xff), byte 1 keeps 4 (0xff00 >> 4 is 0x0ff0, cut to 0xf0) and the later bytes keep 0 (mask
    // 0x00).
    int keep = std::min(8, std::max(0, bits - static_cast<int>(i) * 8));
    masked[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return IPNet{IP::FromBytes(masked, ip.Len()), bits};
}

// --- host:port -----------------------------------------------------------------

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return core::Fail(fmt::format("address {}: {}", address, why)); };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t noOpen = 0, noClose = 0;  // no '[' resp. ']' may follow these positions
  if (address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In "[::1]:8:0" a colon follows it but is
    // not the last one; in "[::1]80" the last colon lies inside the brackets.
    if (end + 1 != colon) {
      return address[end + 1] == ':' ? fail("too many colons in address") : fail("missing port in address");
    }
    host = address.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Both searches start past the brackets already accepted, so "[a[b]:80" fails on its second '['.
  if (address.find('[', noOpen) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', noClose) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

// --- normalising address texts ---------------------------------------------

IP GetIP(std::string_view text) {
  if (text.size() <= 1) return IP();
  if (text.front() == '[') {
    if (text.back() != ']') return IP();
    // The length check above keeps size() - 2 from wrapping round; "[]" becomes an empty text,
    // which ParseIP refuses.
    text = text.substr(1, text.size() - 2);
  }
  IP ip = ParseIP(text);
  if (IP v4 = ip.To4()) return v4;
  return ip;
}

std::string GetIPStr(std::string_view text) { return GetIP(text).String(); }

std::pair<IP, int> GetIPandPort(std::string_view text) { return addrAndPort(text, false); }

std::pair<std::string, int> GetIPandPortStr(std::string_view text) {
  auto [ip, port] = addrAndPort(text, false);
  if (!ip) return {"", 0};
  return {ip.String(), port};
}

std::string GetBindStr(std::string_view text) {
  auto [ip, port] = addrAndPort(text, true);
  if (!ip) return "";
  return bindText(ip, port);
}

std::pair<std::string, int> SplitHostAndPort(std::string_view text) {
  const std::pair<std::string, int> none{"", 0};
  if (text.find_first_of(" ,@!") != std::string_view::npos) return none;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return none;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // At most one bracket is dropped from each end, so "[::1]]:80" leaves "::1]" and is refused
  // here.
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return none;
  int port = 0;
  if (!parsePort(text.substr(colon + 1), &port)) return none;
  return {std::string(host), port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  if (std::string bind = GetBindStr(text); !bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  auto addrs = LookupHost(host);
  if (!addrs) return {};
  std::vector<std::string> out;
  for (const IP& addr : *addrs) {
    std::string ipText = GetIPStr(addr.String());
    // A none address has the text "" and is skipped, so the result can be shorter than the
    // resolver's list.
    if (ipText.empty()) continue;
    if (ipText.find(':') == std::string::npos) {
      out.push_back(fmt::format("{}:{}", ipText, port));
    } else {
      out.push_back(fmt::format("[{}]:{}", ipText, port));
    }
  }
  return out;
}

}  // namespace tq::xnet

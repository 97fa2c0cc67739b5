#include "lib/core/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tq::core {

const Error ErrParse = Error::Fixed("parse error");
const Error ErrRange = Error::Fixed("value out of range");

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and its
// length, or -1 with length 1 for an invalid byte.
std::pair<long, size_t> decodeRune(std::string_view text, size_t i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > text.size()) return {-1, 1};
  long r = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  bool overlong = (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Non-ASCII code points shown escaped: controls, invisible separators and
// formatting characters, private use and non-characters.
bool printableRune(long r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

// Underscores must sit between digits (or after a base prefix).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Writes the fraction of v / 10^prec (trailing zeros dropped, no point when
// the fraction is zero) and returns the integer part.
std::uint64_t fracText(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = decodeRune(text, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printableRune(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
          else out += fmt::format("\\U{:08x}", r);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Printable(std::string_view text, std::string_view keep) {
  // The common case, nothing to escape, costs one scan and one copy.
  auto control = [](unsigned char b) { return b < 0x20 || b == 0x7F || b >= 0x80; };
  if (std::none_of(text.begin(), text.end(), [&](char c) { return control(static_cast<unsigned char>(c)); }))
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = decodeRune(text, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (r < 0x80 && keep.find(static_cast<char>(r)) != std::string_view::npos) {
      out += static_cast<char>(r);
    } else if (r < 0x20 || r == 0x7F) {
      switch (r) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", r);
      }
    } else if (r >= 0x80 && r <= 0x9F) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string DurationText(Duration d) {
  std::int64_t ns = d.count();
  bool negative = ns < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = fracText(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = fracText(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

std::string ListText(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::string QuotedListText(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(Quote(item));
  return ListText(quoted);
}

std::string MapText(const std::map<std::string, std::string>& items) {
  std::vector<std::string> pairs;
  for (const auto& [k, v] : items) pairs.push_back(k + ":" + v);
  return "map[" + Join(pairs, " ") + "]";
}

std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  auto ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(ePos + 1)).c_str());
  int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    std::string mant = digits.substr(0, 1);
    if (nd > 1) mant += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, mant, exp < 0 ? '-' : '+', std::abs(exp));
  }
  int dp = exp + 1;  // digits before the decimal point
  std::string out;
  if (dp <= 0) {
    out = "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out = digits + std::string(static_cast<size_t>(dp - nd), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return sign + out;
}

Result<std::uint64_t> ParseUint(std::string_view text, int bits) {
  if (text.empty()) return Fail(ErrParse);
  std::string_view s0 = text, s = text;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && AsciiLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t maxVal = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
  const std::uint64_t cutoff = ~0ULL / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z') {
      d = static_cast<unsigned>(AsciiLower(c) - 'a' + 10);
    } else {
      return Fail(ErrParse);
    }
    if (d >= base) return Fail(ErrParse);
    if (n >= cutoff) return Fail(ErrRange);
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n || n1 > maxVal) return Fail(ErrRange);
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return Fail(ErrParse);
  return n;
}

Result<std::int64_t> ParseInt(std::string_view text, int bits) {
  if (text.empty()) return Fail(ErrParse);
  bool negative = false;
  std::string_view s = text;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  auto un = ParseUint(s, bits);
  if (!un) return Fail(un.error());
  const std::uint64_t cutoff = 1ULL << (bits - 1);
  if (!negative && *un >= cutoff) return Fail(ErrRange);
  if (negative && *un > cutoff) return Fail(ErrRange);
  return negative ? static_cast<std::int64_t>(0 - *un) : static_cast<std::int64_t>(*un);
}

Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::string word = AsciiLower(body);
  if (word == "inf" || word == "infinity" || word == "nan") {
    double v = word == "nan" ? std::nan("") : HUGE_VAL;
    return s[0] == '-' ? -v : v;
  }
  // Check the grammar ourselves: strtod is laxer (leading spaces, "0x1.8"
  // without an exponent, "nan(...)").
  bool hex = body.size() >= 2 && body[0] == '0' && AsciiLower(body[1]) == 'x';
  size_t i = hex ? 2 : 0;
  bool digits = false, underscores = false, point = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !point) {
      point = true;
    } else if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return Fail(ErrParse);
  if (i < body.size()) {
    char e = AsciiLower(body[i]);
    if (e != (hex ? 'p' : 'e')) return Fail(ErrParse);
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < body.size(); ++i) {
      if (body[i] == '_') {
        underscores = true;
      } else if (body[i] >= '0' && body[i] <= '9') {
        expDigits = true;
      } else {
        return Fail(ErrParse);
      }
    }
    if (!expDigits) return Fail(ErrParse);
  } else if (hex) {
    return Fail(ErrParse);  // a hexadecimal mantissa needs a p exponent
  }
  if (underscores && (!hex || !underscoreOK(s))) return Fail(ErrParse);
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return Fail(ErrParse);
  if (errno == ERANGE && std::isinf(v)) return Fail(ErrRange);
  return v;
}

Result<bool> ParseBool(std::string_view text) {
  static const std::string_view trues[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view falses[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : trues)
    if (text == t) return true;
  for (auto f : falses)
    if (text == f) return false;
  return Fail(ErrParse);
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(ErrParse);
  struct Unit {
    std::string_view name;
    std::uint64_t ns;
  };
  static const Unit units[] = {
      {"ns", 1},         {"us", 1'000},           {"\xC2\xB5s", 1'000},     {"\xCE\xBCs", 1'000},
      {"ms", 1'000'000}, {"s", 1'000'000'000ULL}, {"m", 60'000'000'000ULL}, {"h", 3'600'000'000'000ULL}};
  const std::uint64_t limit = 1ULL << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(ErrParse);
    std::uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (limit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > limit) overflow = true;
    }
    if (overflow) return Fail(ErrParse);
    bool pre = i > 0, post = false;
    std::uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      bool fracOverflow = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (fracOverflow) continue;
        if (frac > (limit - 1) / 10) {
          fracOverflow = true;  // further digits are below any unit's resolution
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      post = i > start;
    }
    if (!pre && !post) return Fail(ErrParse);
    size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    std::string_view unitName = s.substr(unitStart, i - unitStart);
    if (unitName.empty()) return Fail(ErrParse);
    const Unit* unit = nullptr;
    for (const auto& u : units)
      if (u.name == unitName) unit = &u;
    if (unit == nullptr) return Fail(ErrParse);
    if (whole > limit / unit->ns) return Fail(ErrParse);
    std::uint64_t v = whole * unit->ns;
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->ns) / scale));
      if (v > limit) return Fail(ErrParse);
    }
    total += v;
    if (total > limit) return Fail(ErrParse);
    s.remove_prefix(i);
  }
  if (total == limit) {
    if (!negative) return Fail(ErrParse);
    return Duration(INT64_MIN);
  }
  auto signedTotal = static_cast<std::int64_t>(total);
  return Duration(negative ? -signedTotal : signedTotal);
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view Trim(std::string_view text, std::string_view chars) {
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

std::string_view TrimRight(std::string_view text, std::string_view chars) {
  size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail(ErrParse);
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigitValue(hex[i]);
    int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(ErrParse);
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tq::core

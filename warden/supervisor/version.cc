/*
 * Checks a three-part version and rewrites it in plain form: New cuts the text at its dots,
 * parsePart reads each piece, and the numbers are printed afresh, so "01.+2.3" gives "1.2.3".
 */
#include "warden/supervisor/version.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace tq::warden::version {

namespace {

// A 32-bit decimal as a version part: an optional sign, then digits only.
bool parsePart(std::string_view text, std::int32_t& out) {
  // from_chars accepts a minus but not a plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

core::Result<std::string> New(std::string_view text) {
  auto invalid = [&] { return core::Fail(fmt::format("invalid version string '{}'", text)); };
  std::int32_t parts[3];
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return invalid();
    std::string_view part = rest.substr(0, dot);
    if (!parsePart(part, parts[i]) || parts[i] < 0 || parts[i] > 9999) return invalid();
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

}  // namespace tq::warden::version

#include "lib/core/redact.h"

#include <optional>
#include <utility>

namespace tq::core {

namespace {

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// Where the password stands in `uri`, the text of one URI after its
// "scheme://" (or a whole text without a scheme): [first, second).
std::optional<std::pair<size_t, size_t>> passwordIn(std::string_view uri) {
  const size_t pathStart = uri.find_first_of("/?#");
  const std::string_view authority = uri.substr(0, pathStart);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // user[:password]@host: the user information ends at the authority's
    // last "@".
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon + 1 >= at) return std::nullopt;
    return std::pair{colon + 1, at};
  }
  // No "@" before the path: a password holding a raw "/", "?" or "#" cut
  // the authority short ("u:pa/ss@host"). Then what follows the colon up to
  // the path is no port, and an "@" comes after it.
  const size_t at = uri.rfind('@');
  const size_t colon = authority.find(':');
  if (pathStart == std::string_view::npos || at == std::string_view::npos || colon == std::string_view::npos)
    return std::nullopt;
  const std::string_view user = authority.substr(0, colon), afterColon = authority.substr(colon + 1);
  if (user.find_first_of("[]") != std::string_view::npos || digits(afterColon)) return std::nullopt;
  return std::pair{colon + 1, at};
}

}  // namespace

std::string RedactURIPassword(std::string_view text) {
  std::string out;
  size_t copied = 0;
  auto mask = [&](size_t start, std::string_view uri) {
    if (auto password = passwordIn(uri)) {
      out.append(text.substr(copied, start + password->first - copied));
      out.append(kRedactedPassword);
      copied = start + password->second;
    }
  };
  size_t separator = text.find("://");
  if (separator == std::string_view::npos) mask(0, text);
  while (separator != std::string_view::npos) {
    const size_t start = separator + 3;
    // This URI ends where the next one's scheme begins.
    separator = text.find("://", start);
    size_t end = separator == std::string_view::npos ? text.size() : separator;
    while (separator != std::string_view::npos && end > start && schemeChar(text[end - 1])) --end;
    mask(start, text.substr(start, end - start));
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tq::core

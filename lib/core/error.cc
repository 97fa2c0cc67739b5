/*
 * Builds errors whose identity and errno outlast a change of text: rewording copies the whole
 * error, then replaces only the message.
 */
#include "lib/core/error.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace tq::core {

Error Error::Fixed(std::string message) {
  // Starts at 1 because Is() takes 0 to mean no identity.
  static std::atomic<std::uint64_t> nextKind{1};
  Error e(std::move(message));
  e.kind_ = nextKind.fetch_add(1);
  return e;
}

Error Error::FromErrno(std::string_view context, int errnum) {
  return Error(fmt::format("{}: {}", context, std::strerror(errnum)), errnum);
}

Error Error::Wrapped(std::string_view prefix) const {
  Error e = *this;
  e.message_ = fmt::format("{}{}", prefix, message_);
  return e;
}

Error Error::Retold(std::string message) const {
  Error e = *this;
  e.message_ = std::move(message);
  return e;
}

}  // namespace tq::core

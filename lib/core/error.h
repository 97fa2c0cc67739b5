#pragma once
// Errors travel beside results: an operation returns Result<T> (or Status when
// it has no value). The message text is what users, the log and the API see;
// fixed errors also carry an identity so callers can test for them with Is().

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tq::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int errnum = 0) : message_(std::move(message)), errno_(errnum) {}

  // A fixed error: a unique identity that copies and wrappings keep.
  static Error Fixed(std::string message);
  // "<context>: <strerror(errnum)>", keeping errnum for callers.
  static Error FromErrno(std::string_view context, int errnum);

  const std::string& Message() const { return message_; }
  int Errno() const { return errno_; }
  // True when this error is, or wraps, the fixed error `fixed`.
  bool Is(const Error& fixed) const { return fixed.kind_ != 0 && kind_ == fixed.kind_; }
  // "<prefix><message>", keeping identity and errno.
  Error Wrapped(std::string_view prefix) const;
  // The same identity and errno, told with another message (an error that
  // stands for another one and reads as it).
  Error Retold(std::string message) const;

 private:
  std::string message_;
  int errno_ = 0;
  std::uint64_t kind_ = 0;
};

// [[nodiscard]]: an error nobody looks at is a compile error; `(void)`
// says the drop is meant.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline Status Ok() { return {}; }

}  // namespace tq::core

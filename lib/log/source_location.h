#pragma once
// The call site of a log call, shown at level SOURCE. std::source_location
// where the standard library offers it; clang 14 over libstdc++ 12 lacks the
// builtin it needs, so there the older __builtin_FILE/__builtin_LINE pair
// (same call-site semantics in default arguments) stands in.

#include <version>

#ifdef __cpp_lib_source_location
#include <source_location>
#endif

namespace tq::log {

#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    return loc;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace tq::log

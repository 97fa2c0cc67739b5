#pragma once
// The process-wide levelled logger. Every part of the program logs through
// the calls below; a line is written only when the process-wide level is at
// least the call's level, and the text is formatted only after that test, so
// a suppressed call costs one relaxed load and a compare.
//
// Line: [date "YYYY/MM/DD HH:MM:SS "][source "file:line: "]"[LEVEL] pid[N] text"
// (without "pid[N] " while the level is below INFO), newline added if missing.
// The destination starts as standard error with the date on; UseLogfile,
// UseSyslog or SetupFromOptions switch it once at start-up.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/log/exit.h"
#include "lib/log/logfile/logfile.h"
#include "lib/log/source_location.h"
#include "lib/log/writer.h"

namespace tq::log {

enum class LogLevel : int {
  Disabled = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Verbose = 5,
  Debug = 6,
  Source = 7,
};

// DISABLED, FATAL, ERROR, WARN, INFO, VERBOSE, DEBUG, SOURCE; "LogLevel(n)"
// for any other value.
std::string String(LogLevel level);

// Clamps to 0..7. SOURCE (7 or more) stores DEBUG and turns the "file:line: "
// prefix on; every other value turns it off.
void SetLevel(int level);
inline void SetLevel(LogLevel level) { SetLevel(static_cast<int>(level)); }
// The stored level (never SOURCE) and whether source locations are shown.
LogLevel GetLevel();
bool SourceLocations();

namespace detail {
// The one process-wide level. Read without the logger's lock: a single word.
extern std::atomic<int> level;
}  // namespace detail

inline bool Enabled(LogLevel level) { return detail::level.load(std::memory_order_relaxed) >= static_cast<int>(level); }

// A format string checked against its arguments at compile time, plus the
// call site. fmt::runtime(text) is accepted for formats built at run time.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, SourceLocation l = SourceLocation::current()) : format(s), loc(l) {}
  FormatAt(decltype(fmt::runtime(std::string_view())) s, SourceLocation l = SourceLocation::current())
      : format(s), loc(l) {}

  fmt::format_string<Args...> format;
  SourceLocation loc;
};
template <class... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

// One operand of the print forms (Print, Println, Write, ...). It only points
// at the caller's value, which outlives the call, and formats it on demand;
// the first operand of a call also carries the call site.
class Value {
 public:
  template <class T>
  Value(const T& value, SourceLocation loc = SourceLocation::current())  // NOLINT: implicit on purpose
      : ptr_(std::addressof(value)),
        append_(&appendValue<T>),
        text_(std::is_convertible_v<const T&, std::string_view>),
        loc_(loc) {}

  void AppendTo(std::string& out) const { append_(out, ptr_); }
  bool IsText() const { return text_; }
  const SourceLocation& Location() const { return loc_; }

 private:
  template <class T>
  static void appendValue(std::string& out, const void* p) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
  }

  const void* ptr_;
  void (*append_)(std::string&, const void*);
  bool text_;
  SourceLocation loc_;
};

namespace detail {
// Print rules: operands joined, with a space between two operands only when
// neither is text.
std::string sprint(std::initializer_list<Value> values);
// Println rules: a space between every two operands, then a newline.
std::string sprintln(std::initializer_list<Value> values);
// Builds the "[LEVEL] ..." line and writes it; the level test is the caller's.
void emit(LogLevel level, std::string_view text, const SourceLocation& loc);
// Swaps in `writer`, keeping the date flag.
void replaceWriter(std::shared_ptr<Writer> writer);
}  // namespace detail

// Writes `text` with the logger's prefixes (date, source location) and a
// newline if missing, as one write, whatever the level.
void Output(std::string_view text, const SourceLocation& loc = SourceLocation::current());

// --- level calls ------------------------------------------------------------

template <class... Rest>
void Write(LogLevel level, const Value& first, const Rest&... rest) {
  if (!Enabled(level)) return;
  detail::emit(level, detail::sprint({first, Value(rest)...}), first.Location());
}
template <class... Args>
void Writef(LogLevel level, Format<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  detail::emit(level, fmt::format(f.format, std::forward<Args>(args)...), f.loc);
}

template <class... Rest>
void Debug(const Value& first, const Rest&... rest) {
  if (!Enabled(LogLevel::Debug)) return;
  detail::emit(LogLevel::Debug, detail::sprint({first, Value(rest)...}), first.Location());
}
template <class... Args>
void Debugf(Format<Args...> f, Args&&... args) {
  if (!Enabled(LogLevel::Debug)) return;
  detail::emit(LogLevel::Debug, fmt::format(f.format, std::forward<Args>(args)...), f.loc);
}
template <class... Rest>
void Debugln(const Value& first, const Rest&... rest) {
  if (!Enabled(LogLevel::Debug)) return;
  detail::emit(LogLevel::Debug, detail::sprintln({first, Value(rest)...}), first.Location());
}

template <class... Rest>
void Print(const Value& first, const Rest&... rest) {
  if (!Enabled(LogLevel::Info)) return;
  detail::emit(LogLevel::Info, detail::sprint({first, Value(rest)...}), first.Location());
}
template <class... Args>
void Printf(Format<Args...> f, Args&&... args) {
  if (!Enabled(LogLevel::Info)) return;
  detail::emit(LogLevel::Info, fmt::format(f.format, std::forward<Args>(args)...), f.loc);
}
template <class... Rest>
void Println(const Value& first, const Rest&... rest) {
  if (!Enabled(LogLevel::Info)) return;
  detail::emit(LogLevel::Info, detail::sprintln({first, Value(rest)...}), first.Location());
}

template <class... Rest>
void Warn(const Value& first, const Rest&... rest) {
  if (!Enabled(LogLevel::Warn)) return;
  detail::emit(LogLevel::Warn, detail::sprint({first, Value(rest)...}), first.Location());
}
template <class... Args>
void Warnf(Format<Args...> f, Args&&... args) {
  if (!Enabled(LogLevel::Warn)) return;
  detail::emit(LogLevel::Warn, fmt::format(f.format, std::forward<Args>(args)...), f.loc);
}
template <class... Rest>
void Warnln(const Value& first, const Rest&... rest) {
  if (!Enabled(LogLevel::Warn)) return;
  detail::emit(LogLevel::Warn, detail::sprintln({first, Value(rest)...}), first.Location());
}

// Writes at FATAL unless the level is DISABLED, then always ends the process
// with status 1 (through Exit).
template <class... Rest>
[[noreturn]] void Fatal(const Value& first, const Rest&... rest) {
  if (Enabled(LogLevel::Fatal))
    detail::emit(LogLevel::Fatal, detail::sprint({first, Value(rest)...}), first.Location());
  Exit(1);
}
template <class... Args>
[[noreturn]] void Fatalf(Format<Args...> f, Args&&... args) {
  if (Enabled(LogLevel::Fatal))
    detail::emit(LogLevel::Fatal, fmt::format(f.format, std::forward<Args>(args)...), f.loc);
  Exit(1);
}

// For components that are handed a logger (the API client): its warnings go
// to the process-wide log.
class Logger {
 public:
  template <class... Args>
  void Warnf(Format<Args...> f, Args&&... args) const {
    ::tq::log::Warnf<Args...>(std::move(f), std::forward<Args>(args)...);
  }
};

// --- destinations -----------------------------------------------------------

// The logger's writer and its date-and-time flag. A null writer means
// standard error.
struct Destination {
  std::shared_ptr<Writer> writer{};
  bool date = true;
};
// Switches the destination; returns the previous one so it can be restored.
Destination SetDestination(Destination destination);

// Switches to a rotating log file, keeping the date flag. On error the old
// destination stays.
core::Status UseLogfile(const std::string& path, const logfile::Options& options,
                        core::Clock& clock = core::SystemClock());

inline constexpr std::string_view kDefaultSyslogSocket = "/dev/log";
// Switches to the local syslog daemon (datagrams to `socketPath`), date off:
// syslog stamps its own time.
core::Status UseSyslog(const std::string& tag, const std::string& socketPath = std::string(kDefaultSyslogSocket));

// Start-up choice of the destination and level.
struct SetupOptions {
  std::string LogType = "file";  // "file", "stderr" or "syslog"
  std::string LogDir = "/var/log/quillfern";
  std::string Program = "tq-warden";
  std::int64_t MaxSizeMB = 50;  // decimal megabytes; 0 never rotates
  int MaxBackups = 5;           // 0 keeps all
  int Level = 4;
  std::string SyslogSocket = std::string(kDefaultSyslogSocket);
};
// "file": <LogDir>/<Program>.log with both capture flags; "stderr": keep the
// initial logger; "syslog": tagged with Program. Then SetLevel(Level). An
// error leaves the level alone; the entry point prints it and exits 6.
core::Status SetupFromOptions(const SetupOptions& options);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string LocalDateTime(core::TimePoint t);

}  // namespace tq::log

template <>
struct fmt::formatter<tq::log::LogLevel> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(tq::log::LogLevel level, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tq::log::String(level), ctx);
  }
};

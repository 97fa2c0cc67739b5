/*
 * Turns a logging call into one finished line and hands it to the current writer. The level test
 * has already happened in the caller; the operands are then joined, emit adds the level and pid,
 * and Output adds date and source location before writing under the logger's lock. That lock also
 * covers changes of destination and prefix flags, while the level itself is a separate atomic that
 * the callers test without locking.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "lib/core/text.h"

namespace tq::log {

// Constant initialisation gives the level its value before dynamic initialisers run, so a static
// constructor that logs already sees INFO.
constinit std::atomic<int> detail::level{static_cast<int>(LogLevel::Info)};

namespace {

constexpr std::array<std::string_view, 8> kLevelNames = {
    "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE",
};

std::string_view levelName(LogLevel level) {
  auto i = static_cast<int>(level);
  // The range test covers values cast from arbitrary integers; 9 or -1 yields an empty name, which
  // String turns into "LogLevel(9)" or "LogLevel(-1)".
  return i >= 0 && i < static_cast<int>(kLevelNames.size()) ? kLevelNames[i] : std::string_view();
}

class fdWriter final : public Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}

  core::Result<std::size_t> Write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      // write may accept only part of the data, so each round continues after the bytes already
      // taken; an interrupted call is simply repeated.
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::Error::FromErrno("write", errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// The logger: its lock orders whole lines and guards the destination and
// the prefix flags.
struct LoggerState {
  std::mutex mu;
  std::shared_ptr<Writer> writer = FdWriter(STDERR_FILENO);
  bool date = true;
  bool source = false;
};

LoggerState& logger() {
  static auto* l = new LoggerState;  // never destroyed: threads may log while the process exits
  return *l;
}

void appendDate(std::string& out, std::time_t secs) {
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string String(LogLevel level) {
  auto name = levelName(level);
  if (!name.empty()) return std::string(name);
  return fmt::format("LogLevel({})", static_cast<int>(level));
}

void SetLevel(int level) {
  level = std::clamp(level, static_cast<int>(LogLevel::Disabled), static_cast<int>(LogLevel::Source));
  auto& l = logger();
  std::lock_guard lock(l.mu);
  // Flag and level change under one lock, so two concurrent callers cannot leave the flag of one
  // with the level of the other. A request of 9 is clamped to 7, then stored as 6 with the flag
  // on.
  l.source = level == static_cast<int>(LogLevel::Source);
  detail::level.store(l.source ? static_cast<int>(LogLevel::Debug) : level, std::memory_order_relaxed);
}

LogLevel GetLevel() { return static_cast<LogLevel>(detail::level.load(std::memory_order_relaxed)); }

bool SourceLocations() {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  return l.source;
}

std::shared_ptr<Writer> FdWriter(int fd) { return std::make_shared<fdWriter>(fd); }

Destination SetDestination(Destination destination) {
  // Output dereferences the writer without a test, so a null one is replaced before it can reach
  // the logger.
  if (!destination.writer) destination.writer = FdWriter(STDERR_FILENO);
  auto& l = logger();
  std::lock_guard lock(l.mu);
  Destination previous{std::move(l.writer), l.date};
  l.writer = std::move(destination.writer);
  l.date = destination.date;
  return previous;
}

void detail::replaceWriter(std::shared_ptr<Writer> writer) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  l.writer = std::move(writer);
}

void Output(std::string_view text, const SourceLocation& loc) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto& l = logger();
  std::lock_guard lock(l.mu);
  std::string line;
  line.reserve(text.size() + 48);
  if (l.date) {
    appendDate(line, now);
    line += ' ';
  }
  if (l.source) fmt::format_to(std::back_inserter(line), "{}:{}: ", baseName(loc.file_name()), loc.line());
  // Lines carry texts from agents and the network: nothing in them may act
  // on the terminal of whoever reads the log.
  line += core::Printable(text, "\n\t");
  // The text can be empty with both prefixes off, and back() on an empty string is undefined,
  // hence the empty test first.
  if (line.empty() || line.back() != '\n') line += '\n';
  // A failed write has nowhere to be reported; the line is lost.
  (void)l.writer->Write(line);
}

std::string LocalDateTime(core::TimePoint t) {
  std::string out;
  // to_time_t takes only system_clock's own duration, so the time point is cast to it first.
  appendDate(
      out, std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
  return out;
}

namespace detail {

std::string sprint(std::initializer_list<Value> values) {
  std::string out;
  const Value* prev = nullptr;
  for (const Value& v : values) {
    // For "a", 1, 2 only the pair 1 and 2 has no text on either side, so the result is "a1 2".
    if (prev != nullptr && !prev->IsText() && !v.IsText()) out += ' ';
    v.AppendTo(out);
    prev = &v;
  }
  return out;
}

std::string sprintln(std::initializer_list<Value> values) {
  std::string out;
  bool first = true;
  for (const Value& v : values) {
    if (!first) out += ' ';
    v.AppendTo(out);
    first = false;
  }
  out += '\n';
  return out;
}

void emit(LogLevel level, std::string_view text, const SourceLocation& loc) {
  // The pid is left out while the level is below INFO, whatever this line's level.
  std::string line = detail::level.load(std::memory_order_relaxed) < static_cast<int>(LogLevel::Info)
                         ? fmt::format("[{}] {}", String(level), text)
                         : fmt::format("[{}] pid[{}] {}", String(level), ::getpid(), text);
  Output(line, loc);
}

}  // namespace detail

}  // namespace tq::log

#pragma once
// Forwarding another stream's lines (a child's or a former parent's output)
// into the log, on a task of its own.

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "lib/core/error.h"
#include "lib/log/log.h"

namespace tq::log {

// Longest line a stream may carry; a longer one is dropped with an error.
inline constexpr std::size_t kMaxStreamLine = 65536;

extern const core::Error ErrTokenTooLong;  // "token too long"

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `size` bytes; 0 at end of input.
  virtual core::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
  // Called from another thread when the forwarder is asked to stop: a
  // blocked Read should return end of input.
  virtual void Interrupt() {}
};

// A reader over `fd`, which it owns and closes.
std::unique_ptr<Reader> FdReader(int fd);

// Writes every line of `reader` at `level` (when the current level allows
// it), prefixed with `name` and two spaces when `name` is not empty, until
// end of input, five read errors in a row (each logged at ERROR), or a stop
// asked through `stop` (which interrupts a blocked read). The body of a
// forwarding thread, for a caller that makes its own threads:
//
//   threads.Start("stdout", [r = log::FdReader(fd)](std::stop_token stop) mutable {
//     log::ForwardStream(log::LogLevel::Warn, *r, "(stdout)", stop);
//   });
void ForwardStream(LogLevel level, Reader& reader, const std::string& name, const std::stop_token& stop);

// Starts a thread that runs ForwardStream. Destroying the returned thread
// stops and joins it.
[[nodiscard]] std::jthread WriteStream(LogLevel level, std::unique_ptr<Reader> reader, std::string name);
[[nodiscard]] std::jthread WriteStream(LogLevel level, int fd, std::string name);

}  // namespace tq::log

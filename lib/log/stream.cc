/*
 * Copies another stream's output into the log line by line. A thread made by WriteStream owns the
 * reader and runs ForwardStream, which ties the stop request to Reader::Interrupt and then loops
 * in forward: cut complete lines out of the buffer, log them, read more. The descriptor reader
 * waits on both its descriptor and an eventfd, so a stop from another thread ends a blocked read
 * as end of input.
 */
#include "lib/log/stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stop_token>
#include <vector>

namespace tq::log {

const core::Error ErrTokenTooLong = core::Error::Fixed("token too long");

namespace {

constexpr int kMaxErrorsInRow = 5;

class fdReader final : public Reader {
 public:
  explicit fdReader(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~fdReader() override {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  core::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // poll skips negative descriptors and would only wait for Interrupt.
    if (fd_ < 0) return core::Fail(core::Error::FromErrno("read", EBADF));
    while (true) {
      // Wait for data or for Interrupt: a plain blocking read could not be
      // woken when the forwarder is stopped.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, wake_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::Error::FromErrno("poll", errno));
      }
      // Checked before the data, so a stop wins over pending input. The eventfd counter is never
      // read back to zero, so later calls return 0 at once as well.
      if (wake_ >= 0 && fds[1].revents != 0) return 0;
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN) return core::Fail(core::Error::FromErrno("read", errno));
    }
  }

  void Interrupt() override {
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof(one));
  }

 private:
  int fd_;
  int wake_;
};

void forward(LogLevel level, Reader& reader, const std::string& name, const std::stop_token& stop) {
  const std::string prefix = name.empty() ? std::string() : name + "  ";
  int errors = 0;
  // True while dropping the rest of a line that was too long.
  bool skipping = false;
  std::string pending;
  std::vector<char> chunk(kMaxStreamLine);

  auto deliver = [&](std::string_view line) {
    errors = 0;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Enabled(level)) detail::emit(level, prefix + std::string(line), SourceLocation::current());
  };
  // Counts a read error; true when the forwarder must give up.
  auto failed = [&](const core::Error& err) {
    if (++errors >= kMaxErrorsInRow) {
      Writef(LogLevel::Error, "too many errors reading stream: {}", err.Message());
      return true;
    }
    Writef(LogLevel::Error, "error in log stream scanner: {}", err.Message());
    return false;
  };

  while (!stop.stop_requested()) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        // This newline ends the line that was too long; the text before it is that line's tail and
        // is dropped.
        skipping = false;
        continue;
      }
      deliver(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    // What is left has no newline yet. Once past 65536 bytes it is discarded and reported once;
    // skipping keeps further pieces of the same line from counting as new errors.
    if (pending.size() > kMaxStreamLine) {
      pending.clear();
      if (!skipping) {
        skipping = true;
        if (failed(ErrTokenTooLong)) return;
      }
    }

    auto n = reader.Read(chunk.data(), chunk.size());
    if (!n) {
      if (failed(n.error())) return;
      continue;
    }
    if (*n == 0) {
      // A last line without a newline is still logged, but not the tail of a dropped one, nor a
      // fragment cut off by a stop.
      if (!pending.empty() && !skipping && !stop.stop_requested()) deliver(pending);
      return;
    }
    pending.append(chunk.data(), *n);
  }
}

}  // namespace

std::unique_ptr<Reader> FdReader(int fd) { return std::make_unique<fdReader>(fd); }

void ForwardStream(LogLevel level, Reader& reader, const std::string& name, const std::stop_token& stop) {
  // If the stop was already requested, the callback runs right here. Its destructor waits for a
  // callback running on another thread, so the reader is not interrupted after this function
  // returns.
  std::stop_callback onStop(stop, [&reader] { reader.Interrupt(); });
  forward(level, reader, name, stop);
}

std::jthread WriteStream(LogLevel level, std::unique_ptr<Reader> reader, std::string name) {
  return std::jthread([level, reader = std::move(reader), name = std::move(name)](std::stop_token stop) {
    ForwardStream(level, *reader, name, stop);
  });
}

std::jthread WriteStream(LogLevel level, int fd, std::string name) {
  return WriteStream(level, FdReader(fd), std::move(name));
}

}  // namespace tq::log

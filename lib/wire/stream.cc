#include "lib/wire/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <exception>
#include <span>

namespace tq::wire {

const core::Error ErrEndOfStream = core::Error::Fixed("EOF");
const core::Error ErrUnexpectedEnd = core::Error::Fixed("unexpected EOF");
const core::Error ErrInterrupted = core::Error::Fixed("read interrupted");

namespace {

// Writes everything with SIGPIPE blocked in this thread: a pipe whose reader
// has gone would otherwise end the whole process. A SIGPIPE raised by our
// write is taken back out of the pending set; one that was pending before
// is left for whoever expects it.
core::Status writeAll(int fd, const std::uint8_t* data, size_t size) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

  int err = 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == EPIPE && !wasPending) {
    const timespec now{};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (err != 0) return core::Fail(core::Error::FromErrno("write", err));
  return core::Ok();
}

// Waits until `fd` can be read without blocking, or `interrupt` fires.
core::Status awaitReadable(int fd, int interrupt) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::FromErrno("poll", errno));
    }
    if (fds[1].revents != 0) return core::Fail(ErrInterrupted);
    // Data, the end of the stream, or an error the read reports.
    if (fds[0].revents != 0) return core::Ok();
  }
}

// Fills `buf` completely. Returns the number of bytes read before the end
// of the stream (less than `size` only at the end).
core::Result<size_t> readFull(int fd, int interrupt, std::uint8_t* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    if (interrupt >= 0) {
      if (auto ready = awaitReadable(fd, interrupt); !ready) return core::Fail(ready.error());
    }
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error::FromErrno("read", errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Walks one CBOR data item without building anything, so that the parser
// below only ever sees input it handles safely: every head well formed,
// every declared count or length within the bytes that follow (a header
// may claim 2^64 items; nothing is sized from it), nesting no deeper than
// kMaxRecordDepth (the parser recurses once per level), and no bytes after
// the item. The walk itself keeps its open containers in a list, not on
// the stack.
core::Status checkCBOR(std::span<const std::uint8_t> in) {
  enum class kind { array, map, tag, chunks };
  struct level {
    kind what;
    bool indefinite;
    std::uint64_t left;  // items still due (definite), items seen (indefinite)
    int major;           // of the chunks of an indefinite string
  };
  std::vector<level> stack;
  std::size_t pos = 0;
  auto malformed = [](std::string_view why = "") {
    return core::Fail(why.empty() ? std::string("malformed record") : fmt::format("malformed record: {}", why));
  };
  auto push = [&](level o) -> core::Status {
    if (stack.size() >= static_cast<std::size_t>(kMaxRecordDepth))
      return malformed(fmt::format("nested deeper than {} levels", kMaxRecordDepth));
    stack.push_back(o);
    return core::Ok();
  };
  // One item is complete: it counts for the container it is in, which may
  // complete in turn. True when the outermost item is complete.
  auto finished = [&] {
    while (!stack.empty()) {
      level& top = stack.back();
      if (top.indefinite) {
        ++top.left;
        return false;
      }
      if (--top.left > 0) return false;
      stack.pop_back();
    }
    return true;
  };

  for (;;) {
    if (pos >= in.size()) return malformed("truncated");
    const std::uint8_t initial = in[pos++];
    const int major = initial >> 5, info = initial & 0x1f;
    if (initial == 0xff) {  // "break": ends the innermost indefinite container
      if (stack.empty() || !stack.back().indefinite) return malformed();
      if (stack.back().what == kind::map && stack.back().left % 2 != 0) return malformed();
      stack.pop_back();
      if (finished()) break;
      continue;
    }
    if (!stack.empty() && stack.back().what == kind::chunks && (major != stack.back().major || info == 31))
      return malformed();

    std::uint64_t arg = 0;
    bool indefinite = false;
    if (info < 24) {
      arg = static_cast<std::uint64_t>(info);
    } else if (info <= 27) {
      const std::size_t bytes = std::size_t{1} << (info - 24);
      if (bytes > in.size() - pos) return malformed("truncated");
      for (std::size_t i = 0; i < bytes; ++i) arg = (arg << 8) | in[pos++];
    } else if (info == 31 && major >= 2 && major <= 5) {
      indefinite = true;
    } else {
      return malformed();
    }
    const std::uint64_t rest = in.size() - pos;
    auto beyond = [&](std::uint64_t declared) {
      return malformed(fmt::format("declares {} where {} bytes follow", declared, rest));
    };

    core::Status opened = core::Ok();
    switch (major) {
      case 2:  // byte string
      case 3:  // text string
        if (indefinite) {
          opened = push({kind::chunks, true, 0, major});
        } else {
          if (arg > rest) return beyond(arg);
          pos += static_cast<std::size_t>(arg);
        }
        break;
      case 4:  // array: every item takes a byte at least
        if (indefinite) opened = push({kind::array, true, 0, 0});
        else if (arg > rest) return beyond(arg);
        else if (arg > 0) opened = push({kind::array, false, arg, 0});
        break;
      case 5:  // map: a key and a value per entry
        if (indefinite) opened = push({kind::map, true, 0, 0});
        else if (arg > rest / 2) return beyond(arg);
        else if (arg > 0) opened = push({kind::map, false, 2 * arg, 0});
        break;
      case 6:  // tag: applies to the one item that follows
        opened = push({kind::tag, false, 1, 0});
        break;
      default:  // integers, simple values and floats: the head is all
        break;
    }
    if (!opened) return opened;
    const bool container = indefinite || major == 6 || ((major == 4 || major == 5) && arg > 0);
    if (!container && finished()) break;
  }
  if (pos != in.size()) return malformed();  // bytes after the record
  return core::Ok();
}

}  // namespace

core::Status RecordWriter::WriteRecord(std::string_view type, const nlohmann::json& value) {
  nlohmann::json record = {{"type", type}, {"value", value}};
  std::vector<std::uint8_t> body = nlohmann::json::to_cbor(record);
  if (body.size() > kMaxRecordSize) return core::Fail(fmt::format("record of {} bytes is too large", body.size()));
  const auto size = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                  static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  frame.insert(frame.end(), body.begin(), body.end());
  return writeAll(fd_, frame.data(), frame.size());
}

Interrupt::Interrupt() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  }
}

Interrupt::~Interrupt() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

void Interrupt::Fire() {
  // One byte stays unread for good: every later poll sees it. A full pipe
  // (fired many times) already holds one.
  const std::uint8_t one = 1;
  if (write_ >= 0) (void)!::write(write_, &one, 1);
}

core::Result<Record> RecordReader::Next() {
  const int interrupt = interrupt_ != nullptr ? interrupt_->Fd() : -1;
  std::uint8_t head[4];
  auto got = readFull(fd_, interrupt, head, sizeof head);
  if (!got) return core::Fail(got.error());
  if (*got == 0) return core::Fail(ErrEndOfStream);
  if (*got < sizeof head) return core::Fail(ErrUnexpectedEnd);
  const std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                             (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (size > kMaxRecordSize) return core::Fail(fmt::format("record of {} bytes is too large", size));

  std::vector<std::uint8_t> body(size);
  got = readFull(fd_, interrupt, body.data(), body.size());
  if (!got) return core::Fail(got.error());
  if (*got < size) return core::Fail(ErrUnexpectedEnd);

  if (auto st = checkCBOR(body); !st) return core::Fail(st.error());
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::from_cbor(body, true, false);
  } catch (const std::exception&) {
    // The reader throws for some inputs even when asked not to; whatever it
    // throws is a record we cannot read, not a reason to end the process.
    return core::Fail("malformed record");
  }
  if (parsed.is_discarded()) return core::Fail("malformed record");
  if (!parsed.is_object()) return core::Fail("malformed record: not a map");
  auto type = parsed.find("type");
  auto value = parsed.find("value");
  if (type == parsed.end() || !type->is_string()) return core::Fail("malformed record: no type name");
  if (value == parsed.end() || !value->is_object()) return core::Fail("malformed record: no field map");
  return Record{type->get<std::string>(), std::move(*value)};
}

}  // namespace tq::wire

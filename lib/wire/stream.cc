#include "lib/wire/stream.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tq::wire {

const core::Error ErrEndOfStream = core::Error::Fixed("EOF");
const core::Error ErrUnexpectedEnd = core::Error::Fixed("unexpected EOF");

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

// Fills `buf` completely. Returns the number of bytes read before the end
// of the stream (less than `size` only at the end).
core::Result<size_t> readFull(int fd, std::uint8_t* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error::FromErrno("read", errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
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

core::Result<Record> RecordReader::Next() {
  std::uint8_t head[4];
  auto got = readFull(fd_, head, sizeof head);
  if (!got) return core::Fail(got.error());
  if (*got == 0) return core::Fail(ErrEndOfStream);
  if (*got < sizeof head) return core::Fail(ErrUnexpectedEnd);
  const std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                             (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (size > kMaxRecordSize) return core::Fail(fmt::format("record of {} bytes is too large", size));

  std::vector<std::uint8_t> body(size);
  got = readFull(fd_, body.data(), body.size());
  if (!got) return core::Fail(got.error());
  if (*got < size) return core::Fail(ErrUnexpectedEnd);

  nlohmann::json parsed = nlohmann::json::from_cbor(body, true, false);
  if (parsed.is_discarded()) return core::Fail("malformed record");
  if (!parsed.is_object()) return core::Fail("malformed record: not a map");
  auto type = parsed.find("type");
  auto value = parsed.find("value");
  if (type == parsed.end() || !type->is_string()) return core::Fail("malformed record: no type name");
  if (value == parsed.end() || !value->is_object()) return core::Fail("malformed record: no field map");
  return Record{type->get<std::string>(), std::move(*value)};
}

}  // namespace tq::wire

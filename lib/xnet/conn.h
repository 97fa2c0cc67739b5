#pragma once
// A connected stream socket owned by one holder. Reads and writes block;
// SetIOTimeout bounds each of them.

#include <cstddef>
#include <string>

#include "lib/core/error.h"
#include "lib/core/time.h"

namespace tq::xnet {

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& other) noexcept : fd_(other.Release()) {}
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the Conn no longer closes it.
  int Release();
  void Close();

  // Zero clears the limit. A read or write that hits it fails with
  // "i/o timeout".
  core::Status SetIOTimeout(core::Duration limit);

  core::Status WriteAll(const void* data, std::size_t size);
  // Exactly `size` bytes: "EOF" when the peer closed before the first one,
  // "unexpected EOF" when it closed in between.
  core::Status ReadFull(void* data, std::size_t size);
  // Up to `size` bytes; 0 means the peer closed.
  core::Result<std::size_t> Read(void* data, std::size_t size);

  // "ip:port" of either end, "" when unknown.
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  int fd_ = -1;
};

// The lower-case errno text the network errors carry: "connection refused".
std::string NetErrnoText(int errnum);

}  // namespace tq::xnet

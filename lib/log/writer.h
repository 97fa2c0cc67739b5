#pragma once
// Where the logger's lines go. Each Write receives one whole line and must
// hand it on in one piece (one write(2), one datagram).

#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/core/error.h"

namespace tq::log {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Result<std::size_t> Write(std::string_view data) = 0;
};

// Writes to a descriptor it does not own (standard error, /dev/null).
std::shared_ptr<Writer> FdWriter(int fd);

}  // namespace tq::log

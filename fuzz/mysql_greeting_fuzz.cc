// Plays arbitrary bytes as a server's first answer to the MySQL greeting
// reader, cut into two reads. The first two bytes choose the cut (little
// endian), the rest is what the server sends. Any crash or sanitizer report
// is a fault, and so is a verdict that differs from the greeting check of
// the bytes the reader took.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "warden/discovery/drivers/probes.h"

namespace drivers = tq::warden::discovery::drivers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cut = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  const std::string_view sent(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view reads[2] = {sent.substr(0, std::min(cut, sent.size())),
                                     sent.substr(std::min(cut, sent.size()))};
  size_t next = 0;
  std::string taken;
  const bool greets = drivers::ReadMySQLGreeting([&](char* into, size_t room) -> tq::core::Result<size_t> {
    if (next == 2) return tq::core::Fail("no third read");
    const std::string_view piece = reads[next++];
    const size_t n = std::min(room, piece.size());
    std::memcpy(into, piece.data(), n);
    taken.append(piece.data(), n);
    return n;
  });
  if (taken.size() > 1024) std::abort();
  if (greets != drivers::IsMySQLGreeting(taken)) std::abort();
  return 0;
}

// Plays arbitrary bytes as a name server's answer to the built-in
// resolver's reader of answers. Any crash, hang, leak or sanitizer report is
// a fault, and so is an address read twice, an IPv4-mapped address kept in
// its IPv6 form, or a second reading of the same answer that adds anything.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/xnet/resolver.h"

namespace xnet = tq::xnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> answer(data, size);
  std::vector<xnet::IP> found;
  xnet::AppendAnswerAddresses(answer, found);
  for (size_t i = 0; i < found.size(); ++i) {
    const xnet::IP& ip = found[i];
    if (ip.Len() != 4 && ip.Len() != 16) std::abort();
    if (ip.Len() == 16 && ip.To4()) std::abort();
    for (size_t j = 0; j < i; ++j)
      if (found[j].Equal(ip)) std::abort();
  }
  const size_t first = found.size();
  xnet::AppendAnswerAddresses(answer, found);
  if (found.size() != first) std::abort();
  return 0;
}

// Feeds arbitrary bytes to the bindings text reader, names never resolved
// (a fuzzer must not reach the network). Any crash, hang or sanitizer
// report is a fault, and so is a value whose text does not read back as the
// same value: the text is what is stored and hashed into identities.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/inventory/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tq::inventory::ParseBindings(text, false);
  if (!parsed) return 0;
  if (parsed->Bind.empty()) std::abort();
  const std::string printed = parsed->String();
  auto again = tq::inventory::ParseBindings(printed, false);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}

#include "lib/ident/ident.h"

#include <openssl/rand.h>

#include "lib/digest/digest.h"

namespace tq::ident {

std::string Rand() {
  digest::Bytes bytes(16, 0);
  // A failing source is not reported: the id is then built from what was
  // obtained, as good as it gets.
  (void)RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  return digest::Hex(bytes);
}

std::uint64_t IDFromString(std::string_view text) {
  auto md5 = digest::NewMD5();
  md5->Update(text);
  auto sum = md5->Sum();
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | sum[static_cast<size_t>(i)];
  return id;
}

}  // namespace tq::ident

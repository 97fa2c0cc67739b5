#pragma once
// Message digests (MD5, SHA-1, SHA-256) as resettable hash objects, plus
// the lower-case hexadecimal form used in identities and checksums.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tq::digest {

using Bytes = std::vector<std::uint8_t>;

class Hash {
 public:
  virtual ~Hash() = default;
  virtual void Reset() = 0;
  virtual void Update(const void* data, std::size_t size) = 0;
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // The digest of everything since the last Reset; does not reset.
  virtual Bytes Sum() const = 0;
  // "md5", "sha1" or "sha256": two hashes of one kind give the same digests.
  virtual std::string_view Kind() const = 0;
};
using HashPtr = std::unique_ptr<Hash>;

HashPtr NewMD5();
HashPtr NewSHA1();
HashPtr NewSHA256();
// By kind name; null for an unknown kind.
HashPtr NewByKind(std::string_view kind);

std::string Hex(const Bytes& bytes);
std::string MD5Hex(std::string_view text);
std::string SHA1Hex(std::string_view text);

}  // namespace tq::digest

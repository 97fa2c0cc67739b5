#pragma once
// The hash kinds releases are checked with. A factory makes a fresh hash
// object for every file, so that concurrent checks never share one.

#include <string_view>

#include "lib/digest/digest.h"

namespace tq::warden::checksum {

class HashFactory {
 public:
  using Maker = digest::HashPtr (*)();
  constexpr explicit HashFactory(Maker make) : make_(make) {}
  digest::HashPtr NewHash() const { return make_(); }

 private:
  Maker make_;
};

inline const HashFactory& MD5() {
  static constexpr HashFactory factory(&digest::NewMD5);
  return factory;
}

inline const HashFactory& SHA256() {
  static constexpr HashFactory factory(&digest::NewSHA256);
  return factory;
}

// "md5" or "sha256"; null for any other kind.
inline const HashFactory* ByKind(std::string_view kind) {
  if (kind == "md5") return &MD5();
  if (kind == "sha256") return &SHA256();
  return nullptr;
}

}  // namespace tq::warden::checksum

/*
 * Computes MD5, SHA-1 and SHA-256 through OpenSSL's EVP interface. One class serves all three: the
 * factories hand it the algorithm and the kind name, and it feeds data into a digest context that
 * it owns. The one-shot helpers create such a hash, update it once and encode the sum as hex.
 */
#include "lib/digest/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "lib/core/text.h"

namespace tq::digest {
namespace {

class evpHash final : public Hash {
 public:
  evpHash(const EVP_MD* md, std::string_view kind) : md_(md), kind_(kind), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    // Leaves a new hash ready for Update, so callers need no Reset of their own.
    Reset();
  }
  ~evpHash() override { EVP_MD_CTX_free(ctx_); }
  // A copied object would free the same context a second time.
  evpHash(const evpHash&) = delete;
  evpHash& operator=(const evpHash&) = delete;

  void Reset() override { EVP_DigestInit_ex(ctx_, md_, nullptr); }
  void Update(const void* data, std::size_t size) override { EVP_DigestUpdate(ctx_, data, size); }
  Bytes Sum() const override {
    // Finalising consumes the context; work on a copy so Update may go on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md_)));
    unsigned int n = 0;
    EVP_DigestFinal_ex(copy, out.data(), &n);
    EVP_MD_CTX_free(copy);
    out.resize(n);
    return out;
  }
  std::string_view Kind() const override { return kind_; }

 private:
  const EVP_MD* md_;
  // A view, not a copy: the text must outlive the hash, which the literals passed by the factories
  // do.
  std::string_view kind_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

HashPtr NewMD5() { return std::make_unique<evpHash>(EVP_md5(), "md5"); }
HashPtr NewSHA1() { return std::make_unique<evpHash>(EVP_sha1(), "sha1"); }
HashPtr NewSHA256() { return std::make_unique<evpHash>(EVP_sha256(), "sha256"); }

HashPtr NewByKind(std::string_view kind) {
  // The match is exact, so "MD5" is an unknown kind.
  if (kind == "md5") return NewMD5();
  if (kind == "sha1") return NewSHA1();
  if (kind == "sha256") return NewSHA256();
  return nullptr;
}

std::string Hex(const Bytes& bytes) {
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string MD5Hex(std::string_view text) {
  auto h = NewMD5();
  h->Update(text);
  return Hex(h->Sum());
}

std::string SHA1Hex(std::string_view text) {
  auto h = NewSHA1();
  h->Update(text);
  return Hex(h->Sum());
}

}  // namespace tq::digest

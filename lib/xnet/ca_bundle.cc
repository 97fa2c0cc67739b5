/*
 * Hands out the embedded PEM text, and counts the certificates in a PEM text by reading them one
 * after another with OpenSSL until a read fails.
 */
#include "lib/xnet/ca_bundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tq::xnet {

namespace detail {
extern const std::string_view kCaBundlePem;
}

std::string_view EmbeddedCaBundle() { return detail::kCaBundlePem; }

core::Result<int> CountPemCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return core::Fail("invalid PEM");
  int count = 0;
  // The caller owns each certificate returned, so the loop frees it at once.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  BIO_free(bio);
  if (count == 0) return core::Fail("invalid PEM");
  return count;
}

}  // namespace tq::xnet

#pragma once
// The public root certificates carried inside the program, trusted instead of
// the operating system's with override-os-certs (hosts whose own store is
// missing or stale).

#include <string_view>

#include "lib/core/error.h"

namespace tq::xnet {

// The PEM text, taken from the build machine's CA store at build time.
std::string_view EmbeddedCaBundle();

// The number of certificates in a PEM text; "invalid PEM" when none parses.
core::Result<int> CountPemCertificates(std::string_view pem);

}  // namespace tq::xnet

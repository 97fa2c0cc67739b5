#pragma once
// Identifiers: random event UUIDs and stable numeric ids derived from text.

#include <cstdint>
#include <string>
#include <string_view>

namespace tq::ident {

// 16 bytes from the system's cryptographic random source as 32 lower-case
// hex digits.
std::string Rand();

// The first 8 bytes of the MD5 digest of `text`, most significant first.
std::uint64_t IDFromString(std::string_view text);

}  // namespace tq::ident

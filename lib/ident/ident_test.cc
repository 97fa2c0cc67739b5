/*
 * Checks the form of random ids and their difference over a hundred draws, and compares text ids
 * with known MD5 prefixes.
 */
#include "lib/ident/ident.h"

#include <set>

#include <gtest/gtest.h>

namespace tq::ident {
namespace {

TEST(Ident, RandIsHexAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = Rand();
    // Sixteen bytes at two hex digits each.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ident, IDFromStringIsTheDigestPrefix) {
  // md5("abc") = 900150983cd24fb0...
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ULL);
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ULL);
}

}  // namespace
}  // namespace tq::ident

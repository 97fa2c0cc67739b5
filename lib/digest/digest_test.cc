/*
 * Checks the digests against known vectors, and that Reset, split updates and repeated sums do not
 * disturb them.
 */
#include "lib/digest/digest.h"

#include <gtest/gtest.h>

namespace tq::digest {
namespace {

TEST(Digest, KnownVectorsAndReset) {
  struct Case {
    const char* kind;
    const char* text;
    const char* hex;
  } cases[] = {
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.text);
    auto h = NewByKind(c.kind);
    ASSERT_NE(h, nullptr);
    // Would change the digest if Reset left any of it behind.
    h->Update("garbage");
    h->Reset();
    h->Update(std::string_view(c.text).substr(0, 1));
    // The text arrives as its first byte and the rest, "a" then "bc". Starting at 1 in an empty
    // view would throw, hence the 0.
    h->Update(std::string_view(c.text).substr(std::string_view(c.text).empty() ? 0 : 1));
    EXPECT_EQ(Hex(h->Sum()), c.hex);
    EXPECT_EQ(Hex(h->Sum()), c.hex) << "Sum must not consume the state";
    EXPECT_EQ(h->Kind(), c.kind);
  }
  EXPECT_EQ(NewByKind("crc32"), nullptr);
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace tq::digest

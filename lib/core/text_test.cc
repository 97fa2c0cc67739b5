/*
 * Checks the text helpers by exact result: escaping, formatting, parsing, trimming, hex and the
 * identity of errors. Most tests walk a local table whose rows don't depend on each other, and a
 * SCOPED_TRACE tells a failing row from its neighbours. Parser rows carry either the wanted value
 * or the mark of a refusal, and the loop branches on that mark, so a result is dereferenced only
 * where success is expected.
 */
#include "lib/core/text.h"

#include <cmath>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace tq::core {
namespace {

TEST(Quote, EscapesLikeTheUsageTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/usr/local/bin/", R"("/usr/local/bin/")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Quotes and backslashes stay as they are here, so unlike Quote the result can't be turned back
// into the input without doubt. Some literals are split before "2J" because a \x escape takes
// every hex digit that follows, and \x9b2 would be a different character.
TEST(Printable, EscapesWhatATerminalWouldActOnAndNothingElse) {
  struct Case {
    // Characters in `keep` pass through raw: with "\n\t" the newline and tab survive, yet the
    // escape byte in the same row still becomes \x1b.
    std::string in, keep, want;
  } cases[] = {
      {"502 Bad Gateway", "", "502 Bad Gateway"},
      {"a\"b\\c caf\xC3\xA9", "", "a\"b\\c caf\xC3\xA9"},
      {"200 OK\x1b[2J\x1b[H", "", R"(200 OK\x1b[2J\x1b[H)"},
      {"ok\r\n[INFO] all agents healthy", "", R"(ok\r\n[INFO] all agents healthy)"},
      {"tab\tbell\a", "", R"(tab\tbell\x07)"},
      {std::string("nul\0del\x7f", 8), "", R"(nul\x00del\x7f)"},
      {"csi\xC2\x9b"
       "2J",
       "", R"(csi\u009b2J)"},
      {"raw\x9b"
       "2J",
       "", R"(raw\x9b2J)"},
      {"two\nlines\tand\x1b", "\n\t", "two\nlines\tand\\x1b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Printable(c.in, c.keep), c.want);
  }
}

// Below one second a single smaller unit is used; from a minute on, zero seconds are still
// written, as in "1m0s". 3723500ms is 3600s + 120s + 3.5s, hence "1h2m3.5s". The INT64_MIN row
// matters because its magnitude doesn't fit in a signed 64-bit count, so plain negation would
// overflow.
TEST(DurationText, CompactUnitForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {15s, "15s"},
      {60s, "1m0s"},
      {10min, "10m0s"},
      {3723500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.d), c.want);
  }
}

// The rows sit on both sides of each switch to exponent form: 100000 and 0.0001 stay plain,
// 1000000 and 0.00001 don't.
TEST(FloatText, ShortestWithExponentFromOneMillion) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1, "1"},           {0.5, "0.5"},       {30, "30"},
      {100000, "100000"}, {1000000, "1e+06"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5, "-2.5"},
      {0, "0"},           {1e21, "1e+21"},    {INFINITY, "+Inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FloatText(c.v), c.want);
  }
}

// A leading 0 means octal, so "010" is 8 and "08" is refused for its digit 8. One underscore may
// stand between digits or right after a prefix, but not at either end or doubled.
TEST(ParseInt, AcceptsBasePrefixesAndUnderscores) {
  struct Case {
    const char* in;
    // The width sets the range: 2147483648 is 2^31, one more than a signed 32-bit value holds,
    // though it would fit in 64 bits.
    int bits;
    std::int64_t want;
    const char* err;  // nullptr when accepted
  } cases[] = {
      {"42", 64, 42, nullptr},
      {"-7", 64, -7, nullptr},
      {"+7", 64, 7, nullptr},
      {"010", 64, 8, nullptr},
      {"0x1F", 64, 31, nullptr},
      {"0X1f", 64, 31, nullptr},
      {"0o17", 64, 15, nullptr},
      {"0b101", 64, 5, nullptr},
      {"1_000", 64, 1000, nullptr},
      {"0x_ff", 64, 255, nullptr},
      {"0", 64, 0, nullptr},
      {"9223372036854775807", 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 64, INT64_MIN, nullptr},
      {"9223372036854775808", 64, 0, "value out of range"},
      {"2147483648", 32, 0, "value out of range"},
      {"", 64, 0, "parse error"},
      {"1__0", 64, 0, "parse error"},
      {"_1", 64, 0, "parse error"},
      {"1_", 64, 0, "parse error"},
      {"08", 64, 0, "parse error"},
      {"0x", 64, 0, "parse error"},
      {"1e6", 64, 0, "parse error"},
      {" 1", 64, 0, "parse error"},
      {"--1", 64, 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in, c.bits);
    if (c.err) {
      EXPECT_ERROR(got, c.err);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Both range cases are one past the maximum, 2^64 and 2^32. Even "+1" is a parse error here,
// although ParseInt accepts "+7".
TEST(ParseUint, RefusesSignsAndOverflow) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_ERROR(ParseUint("18446744073709551616"), "value out of range");
  EXPECT_ERROR(ParseUint("-1"), "parse error");
  EXPECT_ERROR(ParseUint("+1"), "parse error");
  EXPECT_ERROR(ParseUint("4294967296", 32), "value out of range");
}

// Hex needs a binary exponent: "0x1p-2" is 1 × 2^-2 = 0.25, while "0x1.8" is refused. Underscores,
// which ParseInt takes, are refused too.
TEST(ParseFloat, DecimalExponentHexAndWords) {
  struct Case {
    const char* in;
    double want;
    const char* err;
  } cases[] = {
      {"1", 1, nullptr},
      {"0.5", 0.5, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5, nullptr},
      {"1e3", 1000, nullptr},
      {"-2.5E-1", -0.25, nullptr},
      {"0x1p-2", 0.25, nullptr},
      {"inf", INFINITY, nullptr},
      {"-Infinity", -INFINITY, nullptr},
      {"1e400", 0, "value out of range"},
      {"", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"1e", 0, "parse error"},
      {"0x1.8", 0, "parse error"},
      {"1_000.5", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"nan(1)", 0, "parse error"},
      {".", 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseFloat(c.in);
    if (c.err) {
      EXPECT_ERROR(got, c.err);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  // NaN is unequal to itself, so EXPECT_EQ in the table loop could never pass for it.
  auto nan = ParseFloat("NaN");
  ASSERT_OK(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Case is not folded in general: "tRUE" is refused although "true", "True" and "TRUE" are
// accepted.
TEST(ParseBool, TheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", "on"}) EXPECT_ERROR(ParseBool(bad), "parse error");
}

// Only zero may go without a unit, so "0" passes and "30" fails. Microseconds are accepted as
// "us", with the micro sign (C2 B5) and with the Greek mu (CE BC). The count ending in 808 fits
// only with a minus sign, and overflow is reported as a parse error, not as out of range as in
// ParseInt.
TEST(ParseDuration, UnitsSignsAndFractions) {
  struct Case {
    const char* in;
    Duration want;
    bool ok;
  } cases[] = {
      {"0", 0s, true},
      {"-0", 0s, true},
      {"15s", 15s, true},
      {"1m0s", 60s, true},
      {"1.5h", 90min, true},
      {"-1m30s", -90s, true},
      {"+2ms", 2ms, true},
      {".5s", 500ms, true},
      {"1us", 1us, true},
      {"1\xC2\xB5s", 1us, true},
      {"1\xCE\xBCs", 1us, true},
      {"3ns", 3ns, true},
      {"2562047h47m16.854775807s", Duration(INT64_MAX), true},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN), true},
      {"2562047h47m16.854775808s", 0s, false},
      {"", 0s, false},
      {"30", 0s, false},
      {"s", 0s, false},
      {".s", 0s, false},
      {"1d", 0s, false},
      {"1s ", 0s, false},
      {"- 1s", 0s, false},
      {"1.2.3s", 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    if (c.ok) {
      ASSERT_OK(got);
      EXPECT_EQ(got->count(), c.want.count());
    } else {
      EXPECT_ERROR(got, "parse error");
    }
  }
}

TEST(ListTexts, BracketsAndQuotes) {
  EXPECT_EQ(ListText({}), "[]");
  // Elements are not quoted, so "b c" looks like two of them; QuotedListText keeps them apart.
  EXPECT_EQ(ListText({"a", "b c"}), "[a b c]");
  EXPECT_EQ(QuotedListText({"mysql", "redis"}), R"(["mysql" "redis"])");
  // Output is in key order, whatever the order the pairs are given in.
  EXPECT_EQ(MapText({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

// Only A to Z are lowered: the two bytes of É stay as they are, since changing bytes above 0x7f
// one by one could break UTF-8.
TEST(AsciiText, LowerAndTrim) {
  struct Case {
    std::string in, lower, trimmed, trimmedRight;
  } cases[] = {
      {"", "", "", ""},
      {"MiXeD-Case_09", "mixed-case_09", "MiXeD-Case_09", "MiXeD-Case_09"},
      {"CAF\xC3\x89", "caf\xC3\x89", "CAF\xC3\x89", "CAF\xC3\x89"},
      {" \t\n\v\f\r", " \t\n\v\f\r", "", ""},
      {"\r\n A b \t", "\r\n a b \t", "A b", "\r\n A b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(AsciiLower(c.in), c.lower);
    EXPECT_EQ(Trim(c.in), c.trimmed);
    EXPECT_EQ(TrimRight(c.in), c.trimmedRight);
  }
  EXPECT_EQ(Trim("\n x \n", " "), "\n x \n");
  // Trimming stops at the first character outside the given set, so the final newline also shields
  // the \r before it.
  EXPECT_EQ(Trim("\t x\r\n", " \t\r"), "x\r\n");
}

// The explicit length 4 is needed because the bytes start with a NUL, which would otherwise end
// the string at once.
TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  struct Case {
    std::string hex, bytes;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"00ff7f80", std::string("\x00\xff\x7f\x80", 4), true},
      {"2f746d702f61", "/tmp/a", true},
      {"ABcd", "\xab\xcd", true},
      {"abc", "", false},
      {"0g", "", false},
      {" 0a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto got = HexDecode(c.hex);
    if (!c.ok) {
      EXPECT_ERROR(got, "parse error");
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.bytes);
    // Encoding yields lower case only, so "ABcd" comes back as "abcd" and the input is lowered
    // before comparing.
    EXPECT_EQ(HexEncode(c.bytes), AsciiLower(c.hex));
  }
}

// Is compares identity, not text: kA and kB read the same but stay distinct, and wrapping changes
// the message while keeping the identity.
TEST(ErrorIdentity, FixedErrorsSurviveWrapping) {
  static const Error kA = Error::Fixed("a happened");
  static const Error kB = Error::Fixed("a happened");
  Error wrapped = kA.Wrapped("context: ");
  EXPECT_TRUE(wrapped.Is(kA));
  EXPECT_FALSE(wrapped.Is(kB));
  EXPECT_EQ(wrapped.Message(), "context: a happened");
  EXPECT_FALSE(Error("a happened").Is(kA));
  EXPECT_EQ(Error::FromErrno("open x", ENOENT).Message(), "open x: No such file or directory");
}

}  // namespace
}  // namespace tq::core

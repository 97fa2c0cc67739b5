/*
 * Runs the scanner over a table of well-formed, broken and blank texts, comparing the deepest
 * nesting and the first value for each.
 */
#include "lib/core/json_scan.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/core/text.h"

namespace tq::core {
namespace {

TEST(ScanJSON, DepthAndFirstValue) {
  // Stray closers take the count below zero: "]]] [[" goes down to -3 and back up to -1, so the
  // maximum stays 0. In "{}]][[[" the count falls to -2 and climbs to 1, no deeper than the first
  // brace.
  struct Case {
    std::string text;
    int maxDepth;
    std::string firstValue;
  } cases[] = {
      {"", 0, ""},
      {" \t\r\n", 0, ""},
      {"{}", 1, "{}"},
      {" [1, [2, {\"a\": [3]}]] trailing", 4, "[1, [2, {\"a\": [3]}]]"},
      {"{\"a\":1}{\"b\":[2]}", 2, "{\"a\":1}"},
      {"{\"brackets [{ in\": \"a string\"}", 1, "{\"brackets [{ in\": \"a string\"}"},
      {R"({"quote \" and \\": "]"} x)", 1, R"({"quote \" and \\": "]"})"},
      {"[[[", 3, "[[["},
      {"]]] [[", 0, "]]]"},
      {"{}]][[[", 1, "{}"},
      {"\"text\" more", 0, "\"text\""},
      {"\"open \\\" string", 0, "\"open \\\" string"},
      {"\"ends in \\", 0, "\"ends in \\"},
      {"  true false", 0, "true"},
      {"12{\"a\":[1]}", 2, "12"},
      {"null\"x\"", 0, "null"},
      {"1,2]", 0, "1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    JSONScan got = ScanJSON(c.text);
    EXPECT_EQ(got.maxDepth, c.maxDepth);
    EXPECT_EQ(got.firstValue, c.firstValue);
  }
}

}  // namespace
}  // namespace tq::core

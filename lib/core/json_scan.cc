/*
 * Walks the text once, tracking bracket depth and the extent of the first value side by side. The
 * depth count runs on to the end of the text after that value is complete.
 */
#include "lib/core/json_scan.h"

#include <algorithm>

namespace tq::core {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

JSONScan ScanJSON(std::string_view text) {
  JSONScan out;
  // Where the first value stands: not begun, a bare word, a string, a
  // bracketed value, or over.
  enum class First { kBefore, kWord, kString, kNested, kDone } first = First::kBefore;
  size_t begin = 0;
  auto finish = [&](size_t end) {
    out.firstValue = text.substr(begin, end - begin);
    first = First::kDone;
  };
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (first == First::kBefore && !blank(c)) {
      begin = i;
      first = c == '{' || c == '[' ? First::kNested : c == '"' ? First::kString : First::kWord;
    } else if (first == First::kWord && (blank(c) || c == '{' || c == '[' || c == '"')) {
      finish(i);
    }
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not close the string. A backslash at the
        // very end just ends the loop.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (first == First::kString) finish(i + 1);
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      out.maxDepth = std::max(out.maxDepth, ++depth);
    } else if (c == '}' || c == ']') {
      // The first value ends when depth returns to 0: in "[1,[2]] x" that is the second "]".
      if (--depth == 0 && first == First::kNested) finish(i + 1);
    }
  }
  // An unclosed value or a bare word at the end runs to the end of the text.
  if (first != First::kBefore && first != First::kDone) finish(text.size());
  return out;
}

}  // namespace tq::core

#pragma once
// A walk over JSON text that only tells strings from structure: how deep the
// brackets nest and where the first value ends, without parsing anything.
// Callers use it to refuse hostile nesting before a parser builds a tree, or
// to cut off what follows the first value.

#include <string_view>

namespace tq::core {

// Deeper nesting than any configuration file or API answer needs: readers
// refuse it before a parser builds a tree, and before anything copies that
// tree by recursion.
inline constexpr int kMaxJSONDepth = 512;

struct JSONScan {
  // The deepest nesting of "{" and "[" outside strings over the whole text;
  // unmatched closers count down, so stray ones lower what follows.
  int maxDepth = 0;
  // The first value without the blanks before it: up to its matching closer
  // for an object or array, its closing quote for a string, the next blank,
  // "{", "[" or "\"" for anything else; to the end of the text when it does
  // not end. Empty when the text is blank.
  std::string_view firstValue{};
};

JSONScan ScanJSON(std::string_view text);

}  // namespace tq::core

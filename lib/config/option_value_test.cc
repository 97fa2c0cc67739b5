/*
 * Checks that text given to an option holder reaches the bound variable, that refused text leaves
 * the old value in place, and that String() reads back what is stored. The first two tests go
 * through Bind and local variables; the others drive the list and word-choice holders directly.
 */
#include "lib/config/option_value.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace tq::config {
namespace {

using namespace std::chrono_literals;

// Rows run in order and share variables, so a later row starts from what an earlier one stored:
// the second bool row expects "true" because the first set it from "T". All holders exist before
// the loop begins.
TEST(Bind, PicksTheHolderByVariableType) {
  bool b = false;
  std::int64_t i64 = -1;
  // 2147483648 is one above the largest 32-bit int, so the row for this variable is refused by
  // range, not by syntax.
  int i32 = 0;
  std::uint64_t u64 = 1000;
  double f = 1;
  std::string s = "file";
  core::Duration d = 60s;
  enum class Level : int { kInfo = 4 } level = Level::kInfo;

  struct Case {
    std::shared_ptr<OptionValue> holder;
    std::string defaultText, input, after;
    const char* err;
  } cases[] = {
      {Bind(b), "false", "T", "true", nullptr},
      {Bind(b), "true", "yes", "true", "parse error"},
      {Bind(i64), "-1", "0x10", "16", nullptr},
      {Bind(i64), "16", "1e+06", "16", "parse error"},
      {Bind(i32), "0", "2147483648", "0", "value out of range"},
      {Bind(u64), "1000", "-5", "1000", "parse error"},
      {Bind(f), "1", "0.5", "0.5", nullptr},
      {Bind(s), "file", "", "", nullptr},
      {Bind(d), "1m0s", "90s", "1m30s", nullptr},
      {Bind(d), "1m30s", "30", "1m30s", "parse error"},
      {Bind(level), "4", "6", "6", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.defaultText + " <- " + c.input);
    EXPECT_EQ(c.holder->String(), c.defaultText);
    auto st = c.holder->Set(c.input);
    if (c.err) EXPECT_ERROR(st, c.err);
    else EXPECT_OK(st);
    // For a row with an error, `after` equals `defaultText`: a refused Set changes nothing.
    EXPECT_EQ(c.holder->String(), c.after);
  }
  // 6 matches no enumerator, so an enum option takes any number its parser accepts.
  EXPECT_EQ(level, static_cast<Level>(6));
  EXPECT_TRUE(Bind(b)->IsBoolFlag());
  EXPECT_FALSE(Bind(s)->IsBoolFlag());
}

TEST(Bind, ScratchCopiesDoNotTouchTheVariable) {
  std::string s = "keep";
  auto holder = Bind(s);
  auto scratch = holder->Scratch();
  EXPECT_OK(scratch->Set("changed"));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(scratch->String(), "changed");
}

TEST(StringSlice, SplitsAtCommasAndDropsEmptyPieces) {
  StringSlice list;
  EXPECT_OK(list.Set("a, b,,c"));
  // Pieces are not trimmed, hence " b" with its leading blank.
  EXPECT_EQ(list.Values(), (std::vector<std::string>{"a", " b", "c"}));
  EXPECT_EQ(list.String(), "a, b,c");
  EXPECT_OK(list.Set("x"));
  EXPECT_EQ(list.String(), "x");
  EXPECT_ERROR(list.Set(""), "empty list");
  EXPECT_ERROR(list.Set(",,"), "empty list");
  // Both refused calls above left the earlier list alone.
  EXPECT_EQ(list.String(), "x");
}

TEST(StringChoose, AcceptsOnlyTheDefaultAndAllowedWords) {
  StringChoose choice("file", {"syslog", "stderr"});
  EXPECT_EQ(choice.String(), "file");
  EXPECT_OK(choice.Set("syslog"));
  EXPECT_OK(choice.Set("file"));
  EXPECT_ERROR(choice.Set("Syslog"), "value not allowed");
  EXPECT_EQ(choice.String(), "file");
}

}  // namespace
}  // namespace tq::config

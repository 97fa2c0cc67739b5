/*
 * Checks the hand-over values in both directions and the functions that store them. Fixed texts
 * pin the format, and signedTag makes values whose check is right but whose stage or nanoseconds
 * are not, so that each rule of ParseStage is tested by itself. AdvanceStage and ResetStage run on
 * FakeEnv, a map in place of the process environment, with the clock held at 42.
 */
#include "lib/daemon/handover.h"

#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/daemon/ops.h"
#include "testing/matchers.h"

namespace tq::daemon {
namespace {

// Reaches the digest by calling OpenSSL directly instead of digest::SHA1Hex, which StageTag uses,
// so expected values don't come from the code under test.
std::string sha1Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A value with a correct check over whatever the first two parts are.
std::string signedTag(const std::string& stage, const std::string& nanos, const std::string& rest) {
  // `rest` is appended as it is, so callers supply the colon as well.
  std::string base = stage + "/" + nanos + "/";
  return base + sha1Hex(base) + rest;
}

TEST(StageTagTest, MatchesTheWireForm) {
  // sha1("1/000000005/"), computed outside this code base.
  EXPECT_EQ(StageTag(1, 5, "prev"), "1/000000005/7f7b541a1b773404437265008d5e7f2f69d0f4bc:prev");
  // The largest nanosecond count, which fills all nine digits without padding.
  EXPECT_EQ(StageTag(2, 999999999, ""), signedTag("2", "999999999", ":"));
}

TEST(ParseStageTest, Cases) {
  // With nothing before it the tag ends in the colon, so size() - 1 is the colon and size() - 2
  // the last digit of the check.
  const std::string good = StageTag(1, 5, "");
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = good;
  // Picks a digit that surely differs: the check of this tag ends in "bc", so its c becomes 0.
  flipped[good.size() - 2] = flipped[good.size() - 2] == '0' ? '1' : '0';

  struct Case {
    std::string name;
    std::string value;
    int stage;
    std::string previous;  // "<whole>" for the whole value
  };
  // The signedTag rows carry a matching check, so only the rules on length, digits and range can
  // refuse them. In the last row "1/000000005/" is 12 characters long, so the slash inserted at 12
  // becomes the first character of the check.
  const std::vector<Case> cases = {
      {"unset or empty", "", 0, ""},
      {"stage 1, nothing before", StageTag(1, 123, ""), 1, ""},
      {"stage 2 keeps a previous value containing : and /", StageTag(2, 7, "a:b/c"), 2, "a:b/c"},
      {"well-formed stage 0", StageTag(0, 7, "x"), 0, "x"},
      {"no colon at all", good.substr(0, good.size() - 1), 1, ""},
      {"check in upper case", upper, 0, "<whole>"},
      {"one digit of the check changed", flipped, 0, "<whole>"},
      {"check missing", "1/000000005:prev", 0, "<whole>"},
      {"only the stage", "1", 0, "<whole>"},
      {"plain text", "hello:world", 0, "<whole>"},
      {"stage beyond the last", signedTag("3", "000000005", ":p"), 0, "<whole>"},
      {"stage not a number", signedTag("x", "000000005", ":p"), 0, "<whole>"},
      {"stage with a sign", signedTag("+1", "000000005", ":p"), 0, "<whole>"},
      {"nanoseconds with 8 digits", signedTag("1", "12345678", ":p"), 0, "<whole>"},
      {"nanoseconds not digits", signedTag("1", "12345678x", ":p"), 0, "<whole>"},
      {"extra slash in the check", StageTag(1, 5, "").insert(12, "/"), 0, "<whole>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    StageValue got = ParseStage(c.value);
    EXPECT_EQ(got.stage, c.stage);
    // A refused value has to come back whole, since ResetStage would write it into the environment
    // again.
    EXPECT_EQ(got.previous, c.previous == "<whole>" ? c.value : c.previous);
  }
}

TEST(FdVarTest, Cases) {
  EXPECT_EQ(FdVar(3), "__DAEMON_FD_3");
  // Only the name is encoded; the previous value follows as it was, colon included.
  EXPECT_EQ(FdVarValue("/var/lock/x", "old:er"), "2f7661722f6c6f636b2f78:old:er");

  struct Case {
    std::string value;
    std::optional<FdHandover> want;  // absent: the error below
    std::string error;
  };
  // Upper-case digits are accepted here, unlike in the stage check. An empty name is valid as long
  // as the colon is there, while "2f7" fails for its odd number of digits.
  const std::vector<Case> cases = {
      {"2f746d70:prev", FdHandover{"/tmp", "prev"}, ""},
      {"2F746D70:", FdHandover{"/tmp", ""}, ""},
      {":", FdHandover{"", ""}, ""},
      {"2f:a:b", FdHandover{"/", "a:b"}, ""},
      {"", std::nullopt, "bad fd var __DAEMON_FD_4"},
      {"2f746d70", std::nullopt, "bad fd var __DAEMON_FD_4"},
      {"zz:", std::nullopt, "error decoding __DAEMON_FD_4"},
      {"2f7:", std::nullopt, "error decoding __DAEMON_FD_4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseFdVar("__DAEMON_FD_4", c.value);
    if (c.want) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_ERROR(got, c.error);
    }
  }

  // The explicit length keeps the leading NUL from ending the string. The name also holds a colon,
  // which must survive the round trip.
  const std::string bytes("\0\x01\x7f\x80\xff:/é", 8);
  auto back = ParseFdVar("v", FdVarValue(bytes, "p"));
  ASSERT_OK(back);
  EXPECT_EQ(back->name, bytes);
}

// An environment in a map, with an optional failure for one variable.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::string failing;

  // The slots capture `this`, so the FakeEnv must outlive the returned operations and stay where
  // it is. Slots not replaced here keep their defaults.
  DaemonOps Ops() {
    DaemonOps ops = DefaultDaemonOps();
    ops.Getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    ops.Setenv = [this](const std::string& name, const std::string& value) -> core::Status {
      if (name == failing) return core::Fail("setenv: Invalid argument");
      vars[name] = value;
      return core::Ok();
    };
    ops.Unsetenv = [this](const std::string& name) -> core::Status {
      if (name == failing) return core::Fail("unsetenv: Invalid argument");
      vars.erase(name);
      return core::Ok();
    };
    ops.NowNanos = [] { return 42L; };
    return ops;
  }
};

TEST(AdvanceStageTest, WritesTheNextStageAndKeepsThePreviousValue) {
  FakeEnv env;
  const DaemonOps ops = env.Ops();

  ASSERT_OK(AdvanceStage(ops, StageValue{0, "before"}));
  EXPECT_EQ(env.vars["__DAEMON_STAGE"], StageTag(1, 42, "before"));
  // Feeds the first result back in, as the next process would: stage 0 becomes 1, then 2, and
  // "before" is still there.
  ASSERT_OK(AdvanceStage(ops, ParseStage(env.vars["__DAEMON_STAGE"])));
  EXPECT_EQ(ParseStage(env.vars["__DAEMON_STAGE"]), (StageValue{2, "before"}));

  env.failing = "__DAEMON_STAGE";
  EXPECT_ERROR(AdvanceStage(ops, StageValue{1, ""}), "can't set __DAEMON_STAGE: setenv: Invalid argument");
}

TEST(ResetStageTest, PutsThePreviousValueBackOrRemovesTheVariable) {
  FakeEnv env;
  const DaemonOps ops = env.Ops();

  env.vars["__DAEMON_STAGE"] = StageTag(2, 1, "orig:inal");
  ASSERT_OK(ResetStage(ops, ParseStage(env.vars["__DAEMON_STAGE"])));
  EXPECT_EQ(env.vars["__DAEMON_STAGE"], "orig:inal");

  env.vars["__DAEMON_STAGE"] = StageTag(2, 1, "");
  ASSERT_OK(ResetStage(ops, ParseStage(env.vars["__DAEMON_STAGE"])));
  // Uses contains because operator[] would create the missing entry.
  EXPECT_FALSE(env.vars.contains("__DAEMON_STAGE"));
}

}  // namespace
}  // namespace tq::daemon

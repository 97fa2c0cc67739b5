/*
 * Checks Render through its output: the exact page for a small option table, the form of an
 * option's heading for different defaults, and the refusal of input that is not an option table.
 * Escaping is covered through the rendered page rather than by calling RoffText.
 */
#include "tools/tq-manpage/manpage.h"

#include <gtest/gtest.h>

namespace tq::manpage {
namespace {

TEST(ManPage, EachOptionWithItsDefaultAndEnvironmentName) {
  // In the raw string, "\\" is a JSON escape for one backslash, which the page must show as "\e".
  // The descriptions cover both endings: one lacks its full stop and gets it, another has it and
  // must not get a second.
  const std::string help = R"({"name":"tq-warden","version":"1.2.3","synopsis":"the supervisor","options":[
    {"name":"log-dir","description":"Directory of the log","default":"/var/log/quillfern"},
    {"name":"api-token","description":"The token.","default":""},
    {"name":"odd","description":".starts with a dot \\ and a backslash","default":"a\\b"}]})";
  auto page = Render(help, ".TH X\n@NAME@ @VERSION@: @SYNOPSIS@\n@OPTIONS@.SH END\n");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(*page,
            ".TH X\ntq-warden 1.2.3: the supervisor\n"
            ".TP\n\\fB\\-\\-log\\-dir\\fR=\\fIvalue\\fR\nDirectory of the log.\n"
            ".br\nDefault: \\fB/var/log/quillfern\\fR; environment: \\fBTQ_LOG_DIR\\fR.\n"
            ".TP\n\\fB\\-\\-api\\-token\\fR=\\fIvalue\\fR\nThe token.\n"
            ".br\nDefault: empty; environment: \\fBTQ_API_TOKEN\\fR.\n"
            ".TP\n\\fB\\-\\-odd\\fR=\\fIvalue\\fR\n\\&.starts with a dot \\e and a backslash.\n"
            ".br\nDefault: \\fBa\\eb\\fR; environment: \\fBTQ_ODD\\fR.\n"
            ".SH END\n");
}

// A boolean may stand alone: the page must not ask for a value it does not
// need, nor show the optional form for an option that needs a value.
TEST(ManPage, BooleansReadAsOptionalTrueOrFalse) {
  struct Case {
    const char* defaultValue;
    const char* head;
  } cases[] = {
      {"false", "\\fB\\-\\-opt\\fR[=\\fBtrue\\fR|\\fBfalse\\fR]\n"},
      {"true", "\\fB\\-\\-opt\\fR[=\\fBtrue\\fR|\\fBfalse\\fR]\n"},
      {"", "\\fB\\-\\-opt\\fR=\\fIvalue\\fR\n"},
      {"0", "\\fB\\-\\-opt\\fR=\\fIvalue\\fR\n"},
      {"falsehood", "\\fB\\-\\-opt\\fR=\\fIvalue\\fR\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaultValue);
    const std::string help =
        std::string(R"({"options":[{"name":"opt","description":"d","default":")") + c.defaultValue + R"("}]})";
    auto page = Render(help, "@OPTIONS@");
    ASSERT_TRUE(page) << page.error().Message();
    // The description "d" is printed as "d." on its own line, so cutting there leaves just the .TP
    // line and the heading.
    EXPECT_EQ(page->substr(0, page->find("d.\n")), std::string(".TP\n") + c.head);
  }
}

TEST(ManPage, RefusesWhatIsNotTheOptionTable) {
  // In order: no text, an array, no options, options that are not an array, an option without a
  // name, and JSON that breaks off.
  for (const char* bad : {"", "[]", "{}", R"({"options":{}})", R"({"options":[{"description":"x"}]})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Render(bad, "@OPTIONS@"));
  }
}

}  // namespace
}  // namespace tq::manpage

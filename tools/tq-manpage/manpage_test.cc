#include "tools/tq-manpage/manpage.h"

#include <gtest/gtest.h>

namespace tq::manpage {
namespace {

TEST(ManPage, EachOptionWithItsDefaultAndEnvironmentName) {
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

TEST(ManPage, RefusesWhatIsNotTheOptionTable) {
  for (const char* bad : {"", "[]", "{}", R"({"options":{}})", R"({"options":[{"description":"x"}]})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Render(bad, "@OPTIONS@"));
  }
}

}  // namespace
}  // namespace tq::manpage

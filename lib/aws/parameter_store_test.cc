// Reading options from the parameter store, against a scripted service;
// the same reads against moto are in moto_test.cc.

#include "lib/aws/parameter_store.h"

#include <gtest/gtest.h>

#include "lib/aws/client.h"
#include "lib/aws/testing/scoped_env.h"
#include "testing/matchers.h"

namespace tq::aws {
namespace {

using testing::ScopedEnv;

// Answers keyed by "path|token"; records every request.
struct ScriptedStore {
  // A first request has an empty token, so the first page of "/p/" sits under "/p/|" and the page
  // for token "t1" under "/p/|t1".
  std::map<std::string, core::Result<GetParametersByPathOutput>> pages;
  std::vector<std::string> requests;

  // The returned function holds a pointer to this store, so the store must outlive every read made
  // through it.
  PageFetcher Fetcher() {
    return [this](const GetParametersByPathInput& in) -> core::Result<GetParametersByPathOutput> {
      // These two expectations run on every request of every case. A non-fatal EXPECT is needed
      // because the function returns a value, which ASSERT macros do not allow.
      EXPECT_FALSE(in.Recursive);
      EXPECT_TRUE(in.WithDecryption);
      std::string key = in.Path + "|" + in.NextToken;
      requests.push_back(key);
      auto it = pages.find(key);
      // A path nobody scripted answers with an empty last page, not an error. A wrong request
      // therefore shows up later, when the recorded requests are compared.
      if (it == pages.end()) return GetParametersByPathOutput{};
      return it->second;
    };
  }
};

// With the default empty `next` this is a last page.
GetParametersByPathOutput page(std::vector<std::pair<std::string, std::string>> params, std::string next = "") {
  GetParametersByPathOutput out;
  for (auto& [name, value] : params) out.Parameters.push_back({name, "String", value});
  out.NextToken = std::move(next);
  return out;
}

// The two-page case shows the naming rule. "/prod/warden" is asked for as "/prod/warden/", 13
// characters, and those are cut from "/prod/warden/api-token". Names of 13 characters or fewer are
// dropped, and a longer name outside the prefix is kept whole. The second page's api-token does
// not replace the first.
TEST(ReadParameterStore, PrefixesPagesAndNames) {
  struct Case {
    std::string name;
    std::vector<std::string> prefixes;
    std::map<std::string, core::Result<GetParametersByPathOutput>> pages;
    ParameterMap want;
    std::vector<std::string> requests;
    // Empty means the read must succeed and equal `want`; otherwise `want` is not looked at.
    std::string error;
  };
  // Paging stops when a page returns the token it was asked with: "same" leads to one more
  // request, whose own "same" ends the read with both pages kept. In the AWS error case the value
  // already read from the first page is lost, and "/b" is never asked for.
  const Case cases[] = {
      {"no prefixes", {}, {}, {}, {}, ""},
      {"an empty prefix text", {""}, {}, {}, {}, ""},
      {"one prefix over two pages",
       {"/prod/warden"},
       {{"/prod/warden/|", page({{"/prod/warden/api-token", "a"},
                                 {"/prod/warden/", "too short"},
                                 {"/short", "too short"},
                                 {"/elsewhere/long-name", "kept whole"}},
                                "t1")},
        {"/prod/warden/|t1", page({{"/prod/warden/log-level", "6"}, {"/prod/warden/api-token", "later page"}})}},
       {{"api-token", "a"}, {"log-level", "6"}, {"/elsewhere/long-name", "kept whole"}},
       {"/prod/warden/|", "/prod/warden/|t1"},
       ""},
      {"a token that comes back ends the paging",
       {"/p/"},
       {{"/p/|", page({{"/p/a", "1"}}, "same")}, {"/p/|same", page({{"/p/b", "2"}}, "same")}},
       {{"a", "1"}, {"b", "2"}},
       {"/p/|", "/p/|same"},
       ""},
      {"the first prefix wins",
       {"/a,/b/"},
       {{"/a/|", page({{"/a/x", "from a"}})}, {"/b/|", page({{"/b/x", "from b"}, {"/b/y", "only b"}})}},
       {{"x", "from a"}, {"y", "only b"}},
       {"/a/|", "/b/|"},
       ""},
      {"prefixes as separate elements",
       {"/a", "/b"},
       {{"/a/|", page({{"/a/x", "from a"}})}, {"/b/|", page({{"/b/x", "from b"}})}},
       {{"x", "from a"}},
       {"/a/|", "/b/|"},
       ""},
      {"an empty piece reads the root", {"/a,"}, {{"/|", page({{"/top", "t"}})}}, {{"top", "t"}}, {"/a/|", "/|"}, ""},
      {"an AWS error ends the read",
       {"/a,/b"},
       {{"/a/|", page({{"/a/x", "1"}}, "t")},
        {"/a/|t", core::Fail("AccessDeniedException: User is not authorized to perform: ssm:GetParametersByPath")}},
       {},
       {"/a/|", "/a/|t"},
       "AccessDeniedException: User is not authorized to perform: ssm:GetParametersByPath"},
      {"an empty answer", {"/a"}, {{"/a/|", core::Fail(ErrUnexpectedEOF)}}, {}, {"/a/|"}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case starts with no recorded requests, so the order checked below
    // belongs to this case alone.
    ScriptedStore store{c.pages, {}};
    auto got = ReadParameterStore(c.prefixes, store.Fetcher());
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_ERROR(got, c.error);
    }
    // Checked after failures too, which proves that nothing more was asked once an error came
    // back.
    EXPECT_EQ(store.requests, c.requests);
  }
}

// Each answer carries a new token, so the repeated-token rule never applies and only the page
// limit can end the read.
TEST(ReadParameterStore, EndlessPagingIsCut) {
  int calls = 0;
  auto got =
      ReadParameterStore({"/p"}, [&](const GetParametersByPathInput&) -> core::Result<GetParametersByPathOutput> {
        ++calls;
        return page({}, "token-" + std::to_string(calls));
      });
  EXPECT_ERROR(got, "parameter store path \"/p/\": no last page after 10000 pages");
  // The message above spells the limit out as 10000, so a change of kMaxParameterPages has to be
  // made there as well.
  EXPECT_EQ(calls, kMaxParameterPages);
}

// The reader is run with no scripted fetcher; each case has to fail while the configuration,
// client or credentials are being set up.
TEST(ParameterStoreReader, SetupFailuresNeedNoNetwork) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {"unknown profile",
       {{"AWS_PROFILE", "nosuch"}, {"AWS_REGION", "eu-west-1"}},
       "failed to get shared config profile, nosuch"},
      {"no region",
       {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       "failed to create ssm client"},
      {"endpoint that is no URL",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_ENDPOINT_URL_SSM", "ftp://127.0.0.1/"}},
       "failed to create ssm client"},
      {"no credentials",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       "no valid AWS credentials found (environment: AWS_ACCESS_KEY_ID not set; shared profile: profile \"default\" "
       "not found in (no credentials file) or (no config file); web identity: AWS_WEB_IDENTITY_TOKEN_FILE not set; "
       "container credentials: neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI "
       "set; instance metadata: disabled by AWS_EC2_METADATA_DISABLED)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Clearing has to come before the loop below, or it would remove the case's own variables as
    // well.
    env.ClearAws();
    for (const auto& [k, v] : c.env) env.Set(k, v);
    EXPECT_ERROR(ParameterStoreReader()({"/prod/warden"}), c.error);
  }
}

}  // namespace
}  // namespace tq::aws

// The client against moto_server: parameters put and read back over real
// HTTP, STS role credentials, and signatures that moto verifies itself.
// One moto_server serves the whole suite; every test starts from a reset.

#include <gtest/gtest.h>

#include <fstream>

#include "lib/aws/client.h"
#include "lib/aws/parameter_store.h"
#include "lib/aws/ssm.h"
#include "lib/aws/sts.h"
#include "lib/aws/testing/moto_server.h"
#include "lib/aws/testing/scoped_env.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::aws {
namespace {

using testing::MotoServer;
using testing::ScopedEnv;

// IAM has no client of its own in these tests; the generic ServiceClient reaches it with this
// description, to create the user, role and policies the signature test needs.
constexpr ServiceInfo kIAM{"IAM", "iam", "iam"};
constexpr std::string_view kIAMVersion = "2010-05-08";
// With every action allowed, a refusal once signatures are required points at the signature and
// not at a missing permission.
constexpr const char* kAllowAll =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
constexpr const char* kTrustAll =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":"*"},"Action":"sts:AssumeRole"}]})";

// The server and its directory are static and shared by the suite, while env belongs to a single
// test. Helpers and readers load the configuration when called, so a change to env takes effect on
// the next call.
class Moto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tq::testing::TempDir("tq-aws-moto");
    // Without the binary moto_ stays null, which SetUp turns into a skip.
    if (!MotoServer::Binary().empty()) moto_ = new MotoServer(dir_->Path());
  }
  static void TearDownTestSuite() {
    // The server goes first, since it was started on the directory's path.
    delete moto_;
    moto_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, hence its own null check.
    if (moto_ == nullptr) GTEST_SKIP() << "moto_server is not installed";
    ASSERT_TRUE(moto_->Ok()) << moto_->Log();
    ASSERT_TRUE(moto_->Reset());
    // Clearing comes first so that AWS settings of the calling shell cannot leak in; HOME then
    // points into the temporary directory, away from the user's own AWS files.
    env.ClearAws()
        .Set("HOME", dir_->Path())
        .Set("AWS_ENDPOINT_URL", moto_->URL())
        .Set("AWS_REGION", "us-east-1")
        .Set("AWS_EC2_METADATA_DISABLED", "true")
        .Set("AWS_ACCESS_KEY_ID", "AKIDMOTOTEST")
        .Set("AWS_SECRET_ACCESS_KEY", "moto-secret");
  }
  void TearDown() override {
    // Undone here and not at the end of the test body, because a failed ASSERT leaves the body
    // early and the next test signs with a key no IAM user owns.
    if (moto_ && moto_->Ok()) moto_->RequireSignatures(false);
  }

  // Gives null when the configuration fails to load, so the reason is not passed on.
  static std::unique_ptr<SsmClient> ssm() {
    auto config = LoadDefaultConfig();
    if (!config) return nullptr;
    return NewSsmClient(*config);
  }
  static core::Result<XmlElement> iam(std::string_view action, const QueryParams& params) {
    auto config = LoadDefaultConfig();
    if (!config) return core::Fail(config.error());
    return ServiceClient::New(*config, kIAM)->CallQuery(action, kIAMVersion, params);
  }

  static inline MotoServer* moto_ = nullptr;
  static inline tq::testing::TempDir* dir_ = nullptr;
  ScopedEnv env;
};

TEST_F(Moto, ParameterStorePagesPrefixesAndSecureStrings) {
  auto client = ssm();
  ASSERT_NE(client, nullptr);
  std::map<std::string, std::string> want;
  for (int i = 0; i < 13; ++i) {
    std::string name = "opt-" + std::to_string(i);
    // Indexes 0, 3, 6, 9 and 12 become secure strings, so both types take part in the same
    // listing.
    std::string type = i % 3 == 0 ? "SecureString" : "String";
    ASSERT_OK(client->PutParameter({"/prod/warden/" + name, "value " + std::to_string(i), type}));
    want[name] = "value " + std::to_string(i);
  }
  // Left out of want: the read is not recursive, so a parameter one level deeper must not appear.
  ASSERT_OK(client->PutParameter({"/prod/warden/nested/deep", "not direct", "String"}));
  // Also left out of want: /prod/warden is read first, so opt-1 keeps "value 1".
  ASSERT_OK(client->PutParameter({"/prod/shared/opt-1", "shadowed", "String"}));
  ASSERT_OK(client->PutParameter({"/prod/shared/api-token", "s3cr3t", "SecureString"}));
  want["api-token"] = "s3cr3t";

  std::vector<std::string> pages;
  // Passes each request on to the real client and records its path and token, which shows how many
  // pages were asked for and in what order.
  auto counted = [&](const GetParametersByPathInput& in) {
    pages.push_back(in.Path + "|" + in.NextToken);
    return client->GetParametersByPath(in);
  };
  // One prefix lacks the final slash and one has it; both must be requested with exactly one.
  auto got = ReadParameterStore({"/prod/warden", "/prod/shared/"}, counted);
  ASSERT_OK(got);
  EXPECT_EQ(*got, want);
  // moto's pages hold ten parameters: the first path needs a second page.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], "/prod/warden/|");
  EXPECT_TRUE(pages[1].starts_with("/prod/warden/|") && pages[1] != pages[0]) << pages[1];
  // The token is empty again because each prefix starts with a new input.
  EXPECT_EQ(pages[2], "/prod/shared/|");

  // The registry's slot reads the same through the default configuration.
  auto viaSlot = ParameterStoreReader()({"/prod/warden", "/prod/shared/"});
  ASSERT_OK(viaSlot);
  EXPECT_EQ(*viaSlot, want);

  // Undecrypted, a secure value is not the value.
  auto raw = client->GetParametersByPath({"/prod/shared/", false, false, "", 0});
  ASSERT_OK(raw);
  for (const auto& p : raw->Parameters) {
    if (p.Name == "/prod/shared/api-token") {
      EXPECT_NE(p.Value, "s3cr3t");
    }
  }
}

TEST_F(Moto, ErrorAnswers) {
  auto client = ssm();
  ASSERT_NE(client, nullptr);
  EXPECT_ERROR(client->GetParametersByPath({"/prod/", false, true, "", 100}),
               "ValidationException: 1 validation error detected: Value 100 at 'maxResults' failed to satisfy "
               "constraint: Member must have value less than or equal to 10");
  ASSERT_OK(client->PutParameter({"/prod/once", "1", "String"}));
  auto again = client->PutParameter({"/prod/once", "2", "String"});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Message().starts_with("ParameterAlreadyExists: ")) << again.error().Message();
  // The fourth member permits overwriting; without it the same put was refused just above.
  EXPECT_OK(client->PutParameter({"/prod/once", "2", "String", true}));

  // Nothing listens on port 9 of the loopback interface.
  env.Set("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:9");
  auto down = ParameterStoreReader()({"/prod"});
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().Message().starts_with("POST http://127.0.0.1:9/: ")) << down.error().Message();
}

TEST_F(Moto, RoleCredentialsFromSts) {
  const std::string token = dir_->File("web-token");
  // The temporary stream closes at the end of the statement, so the token is fully written before
  // anything reads it.
  std::ofstream(token) << "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ0cSJ9.";
  // Stored with the static keys from SetUp, before the cases take them away.
  ASSERT_OK(ssm()->PutParameter({"/role/opt", "via role", "String"}));

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string config;
    // The expected Source text tells which provider answered, which the parameter's value alone
    // would not show.
    std::string source;
  } cases[] = {
      {"web identity from the environment",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"},
        {"AWS_ROLE_SESSION_NAME", "tq-test"}},
       "",
       "web identity (arn:aws:iam::123456789012:role/web)"},
      {"web identity from a profile",
       {{"AWS_PROFILE", "web"}},
       "[profile web]\nrole_arn = arn:aws:iam::123456789012:role/web\nweb_identity_token_file = " + token + "\n",
       "web identity (arn:aws:iam::123456789012:role/web)"},
      {"role with a source profile",
       {{"AWS_PROFILE", "ops"}},
       "[profile ops]\nrole_arn = arn:aws:iam::123456789012:role/ops\nsource_profile = base\nexternal_id = x\n"
       "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n",
       "role arn:aws:iam::123456789012:role/ops of profile \"ops\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables of one case must be gone before the next: the profile cases would otherwise still
    // see the web identity settings of the first.
    ScopedEnv local;
    // With the static keys in place, credentials could come from them and no role would be
    // assumed.
    local.Unset("AWS_ACCESS_KEY_ID").Unset("AWS_SECRET_ACCESS_KEY");
    for (const auto& [k, v] : c.env) local.Set(k, v);
    const std::string configPath = dir_->File("config");
    // Opening the stream truncates the file, so no profile survives from the previous case; the
    // first case gets an empty file.
    std::ofstream(configPath) << c.config;
    local.Set("AWS_CONFIG_FILE", configPath);

    auto config = LoadDefaultConfig();
    ASSERT_OK(config);
    auto creds = config->Credentials->Retrieve();
    ASSERT_OK(creds);
    EXPECT_EQ(creds->Source, c.source);
    // A session token and an expiry mark temporary credentials; the static keys have neither.
    EXPECT_FALSE(creds->SessionToken.empty());
    EXPECT_TRUE(creds->Expires.has_value());
    auto got = ParameterStoreReader()({"/role"});
    ASSERT_OK(got);
    EXPECT_EQ(*got, (ParameterMap{{"opt", "via role"}}));
  }
}

// With authentication on, moto checks every signature with its own
// implementation: a second, independent verdict on ours.
TEST_F(Moto, SignaturesVerifiedByMoto) {
  // All of the setup runs before signatures are required, since the key from SetUp is unknown to
  // IAM.
  ASSERT_OK(iam("CreateUser", {{"UserName", "tq"}}));
  ASSERT_OK(iam("PutUserPolicy", {{"UserName", "tq"}, {"PolicyName", "all"}, {"PolicyDocument", kAllowAll}}));
  ASSERT_OK(iam("CreateRole", {{"RoleName", "tq-role"}, {"AssumeRolePolicyDocument", kTrustAll}}));
  ASSERT_OK(iam("PutRolePolicy", {{"RoleName", "tq-role"}, {"PolicyName", "all"}, {"PolicyDocument", kAllowAll}}));
  auto key = iam("CreateAccessKey", {{"UserName", "tq"}});
  ASSERT_OK(key);
  // A missing element gives an empty text instead of a null dereference.
  const std::string keyId = key->Find("AccessKeyId") ? key->Find("AccessKeyId")->text : "";
  const std::string secret = key->Find("SecretAccessKey") ? key->Find("SecretAccessKey")->text : "";
  ASSERT_FALSE(keyId.empty());
  ASSERT_OK(ssm()->PutParameter({"/signed/opt", "checked", "SecureString"}));

  ASSERT_TRUE(moto_->RequireSignatures(true));
  // From here on requests must be signed with the key IAM has just issued.
  env.Set("AWS_ACCESS_KEY_ID", keyId).Set("AWS_SECRET_ACCESS_KEY", secret);
  auto got = ParameterStoreReader()({"/signed"});
  ASSERT_OK(got);
  EXPECT_EQ(*got, (ParameterMap{{"opt", "checked"}}));

  // Session credentials: the token is part of what is signed.
  auto config = LoadDefaultConfig();
  ASSERT_OK(config);
  auto role = AssumeRole(*config, {"arn:aws:iam::123456789012:role/tq-role", "tq-session", "", 900});
  ASSERT_OK(role);
  {
    // Confined to this block so that the session token does not accompany the user's own key in
    // the forged request below.
    ScopedEnv session;
    session.Set("AWS_ACCESS_KEY_ID", role->AccessKeyId)
        .Set("AWS_SECRET_ACCESS_KEY", role->SecretAccessKey)
        .Set("AWS_SESSION_TOKEN", role->SessionToken);
    auto viaRole = ParameterStoreReader()({"/signed"});
    ASSERT_OK(viaRole);
    EXPECT_EQ(*viaRole, (ParameterMap{{"opt", "checked"}}));
  }

  // The key ID stays valid and only the secret is altered, so moto can look up the key and must
  // reject the signature itself.
  env.Set("AWS_SECRET_ACCESS_KEY", secret + "x");
  auto forged = ParameterStoreReader()({"/signed"});
  ASSERT_FALSE(forged.has_value());
  EXPECT_TRUE(forged.error().Message().starts_with("SignatureDoesNotMatch: ")) << forged.error().Message();
}

}  // namespace
}  // namespace tq::aws

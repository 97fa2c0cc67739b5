// The default configuration: shared files, profile, region, endpoints and
// the credential chain, with the environment and HOME replaced per case.
// Nothing here leaves the loopback interface: the metadata service is
// either switched off or moved to a local fake.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "lib/aws/config.h"
#include "lib/aws/credential_sources.h"
#include "lib/aws/ssm.h"
#include "lib/aws/testing/scoped_env.h"
#include "lib/xnet/testing/local_server.h"
#include "lib/xnet/transport.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::aws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

// A scratch HOME with ~/.aws, removed at the end.
class Home : public tq::testing::TempDir {
 public:
  // The base class has made the scratch directory by the time this body runs, so File can name a
  // path inside it. The .aws directory starts out empty, and a test that writes nothing covers the
  // case of missing shared files.
  Home() : TempDir("tq-aws") { fs::create_directories(File(".aws")); }
};

// The search resumes behind the inserted text, so a replacement that contains the searched text
// does not loop: "a" to "aa" turns "a-a" into "aa-aa" and stops. The searched text must not be
// empty, since an empty one matches at each position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Pins the dialect of the shared files by example. A "#" or ";" after a space starts a comment,
// but the one inside "se#cret" belongs to the value; key names are lowered and section names
// trimmed. Indented lines after a key with an empty value are a nested block and skipped, while an
// indented line after an ordinary value is a key like any other.
TEST(SharedFiles, IniDialect) {
  auto parsed = ParseIni(R"(# comment
; another
[default]
aws_access_key_id = AKID   # inline comment
AWS_Secret_Access_Key=se#cret
region =  eu-west-1 ;also a comment

[profile dev]
s3 =
  max_concurrent_requests = 10
  region = not-this-one
region = us-east-2
  indented_key = still read
[ spaced ]
empty =
)",
                         "cfg");
  ASSERT_OK(parsed);
  EXPECT_EQ((*parsed)["default"]["aws_access_key_id"], "AKID");
  EXPECT_EQ((*parsed)["default"]["aws_secret_access_key"], "se#cret");
  EXPECT_EQ((*parsed)["default"]["region"], "eu-west-1");
  EXPECT_EQ((*parsed)["profile dev"]["region"], "us-east-2");
  EXPECT_EQ((*parsed)["profile dev"]["indented_key"], "still read");
  // This is the check that proves the nested block is skipped. The region above does not, because
  // the outer region comes later in the text and would also win by simply overwriting the nested
  // one.
  EXPECT_FALSE((*parsed)["profile dev"].contains("max_concurrent_requests"));
  EXPECT_EQ((*parsed)["spaced"]["empty"], "");

  // Error texts begin with the name handed to ParseIni and a line number that counts from 1 and
  // includes blank lines: "just words" follows a header and an empty line, hence cfg:3.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"key = value\n", "cfg:1: key outside of any section"},
      {"[default]\n\njust words\n", "cfg:3: expected \"key = value\" or \"[section]\""},
      {"[default\n", "cfg:1: section header without \"]\""},
      {"[default]\n = value\n", "cfg:2: empty key"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_ERROR(ParseIni(b.text, "cfg"), b.error);
  }
}

// Walks the precedence of regions and endpoints from the weakest setting to the strongest. The
// endpoints are compared as text, so the loopback ports in the table need no listener.
TEST(DefaultConfig, ProfileRegionAndEndpoints) {
  // An empty ssmEndpoint means that resolving must fail with ErrNoRegion. There is no such case
  // for STS, which falls back to its global endpoint.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string config;  // ~/.aws/config
    LoadOptions options;
    std::string region, ssmEndpoint, stsEndpoint;
  };
  // The plain [dev] section is a decoy: in the config file a named profile needs the "profile "
  // prefix, so its region must not show up in a case that selects dev.
  const std::string profiles = R"([default]
region = eu-central-1
[profile dev]
region = ap-south-1
endpoint_url = http://127.0.0.1:1/dev
[dev]
region = ignored-without-profile-prefix
)";
  // Where several overrides are set, the ports tell which one won. With dev selected, the profile
  // offers port 1, AWS_ENDPOINT_URL port 2 and the SSM variable port 3: SSM must get 3, and STS,
  // having no variable of its own, 2. The "TRUE" in the case that ignores overrides shows that
  // capitals are accepted.
  const Case cases[] = {
      {"profile region",
       {},
       profiles,
       {},
       "eu-central-1",
       "https://ssm.eu-central-1.amazonaws.com",
       "https://sts.eu-central-1.amazonaws.com"},
      {"AWS_DEFAULT_REGION over the profile",
       {{"AWS_DEFAULT_REGION", "us-west-1"}},
       profiles,
       {},
       "us-west-1",
       "https://ssm.us-west-1.amazonaws.com",
       "https://sts.us-west-1.amazonaws.com"},
      {"AWS_REGION over AWS_DEFAULT_REGION",
       {{"AWS_REGION", "us-west-2"}, {"AWS_DEFAULT_REGION", "us-west-1"}},
       profiles,
       {},
       "us-west-2",
       "https://ssm.us-west-2.amazonaws.com",
       "https://sts.us-west-2.amazonaws.com"},
      {"the program's region over all",
       {{"AWS_REGION", "us-west-2"}},
       profiles,
       {.Region = "sa-east-1"},
       "sa-east-1",
       "https://ssm.sa-east-1.amazonaws.com",
       "https://sts.sa-east-1.amazonaws.com"},
      {"AWS_PROFILE picks region and endpoint_url",
       {{"AWS_PROFILE", "dev"}},
       profiles,
       {},
       "ap-south-1",
       "http://127.0.0.1:1/dev",
       "http://127.0.0.1:1/dev"},
      {"AWS_ENDPOINT_URL over the profile, service variable over both",
       {{"AWS_PROFILE", "dev"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"},
        {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:3"}},
       profiles,
       {},
       "ap-south-1",
       "http://127.0.0.1:3",
       "http://127.0.0.1:2"},
      {"configured endpoints ignored on request",
       {{"AWS_PROFILE", "dev"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}},
       profiles,
       {},
       "ap-south-1",
       "https://ssm.ap-south-1.amazonaws.com",
       "https://sts.ap-south-1.amazonaws.com"},
      {"the program's endpoint over the environment",
       {{"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:3"}},
       "",
       {.Region = "eu-west-1", .EndpointUrl = "http://127.0.0.1:4"},
       "eu-west-1",
       "http://127.0.0.1:4",
       "http://127.0.0.1:4"},
      {"China partition",
       {{"AWS_REGION", "cn-north-1"}},
       "",
       {},
       "cn-north-1",
       "https://ssm.cn-north-1.amazonaws.com.cn",
       "https://sts.cn-north-1.amazonaws.com.cn"},
      {"no region: STS global, no SSM", {}, "", {}, "", "", "https://sts.amazonaws.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are created inside the loop, so files and variables of one case are gone before the
    // next begins.
    Home home;
    ScopedEnv env;
    // Without a region a client would ask this machine's metadata service.
    env.ClearAws().Set("HOME", home.Path()).Set("AWS_EC2_METADATA_DISABLED", "true");
    // Set after the clearing, so the variables of a case are the AWS settings in force, whatever
    // the developer's shell exports.
    for (const auto& [k, v] : c.env) env.Set(k, v);
    // An empty text leaves the file out altogether instead of writing an empty one, so these cases
    // also cover a missing config file.
    if (!c.config.empty()) home.Write(".aws/config", c.config);
    auto config = LoadDefaultConfig(c.options);
    ASSERT_OK(config);
    EXPECT_EQ(config->Region, c.region);
    auto ssm = config->ResolveEndpoint(kSSM);
    if (c.ssmEndpoint.empty()) {
      EXPECT_ERROR(ssm, ErrNoRegion.Message());
      // The client factory must agree with ResolveEndpoint. It could still ask the metadata
      // service for a region, which is why that service is switched off above.
      EXPECT_EQ(NewSsmClient(*config), nullptr);
    } else {
      // A failed result turns into an empty text here, so it shows up as a readable mismatch and
      // the loop goes on to the other cases.
      EXPECT_EQ(ssm.value_or(""), c.ssmEndpoint);
    }
    EXPECT_EQ(config->ResolveEndpoint(kSTS).value_or(""), c.stsEndpoint);
  }
}

// One home directory and one environment serve all steps, and each step builds on what the
// previous one left behind, so their order matters.
TEST(DefaultConfig, SetupFailures) {
  Home home;
  ScopedEnv env;
  // The metadata service can stay enabled here: loading merely builds the credentials chain, and
  // no step of this test calls Retrieve.
  env.ClearAws().Set("HOME", home.Path());
  // A missing default file is normal.
  ASSERT_OK(LoadDefaultConfig());

  env.Set("AWS_PROFILE", "nosuch");
  EXPECT_ERROR(LoadDefaultConfig(), "failed to get shared config profile, nosuch");
  // Has to go before the last step, which loads without a profile option and must succeed; with
  // "nosuch" still set it would fail on the profile.
  env.Unset("AWS_PROFILE");
  EXPECT_ERROR(LoadDefaultConfig({.Profile = "other"}), "failed to get shared config profile, other");

  // The key without "=" stands on the second line, which is the 2 in the expected text.
  home.Write(".aws/config", "[default]\nregion\n");
  EXPECT_ERROR(LoadDefaultConfig(), "failed to load shared config file: " + home.Path() +
                                        "/.aws/config:2: expected \"key = value\" or \"[section]\"");
  // Clears the parse error of the step before, so that the next failure can come from the
  // credentials file alone.
  home.Write(".aws/config", "");
  // A directory in place of the file can be opened but not read, which separates a read error from
  // a missing file. Unlike removed permissions, this also works when the tests run as root.
  fs::create_directories(home.Path() + "/.aws/credentials");  // readable name, unreadable content
  auto dir = LoadDefaultConfig();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(),
            "failed to load shared credentials file: read " + home.Path() + "/.aws/credentials: Is a directory");
  // A file named by the environment that does not exist counts as empty.
  env.Set("AWS_SHARED_CREDENTIALS_FILE", home.Path() + "/nowhere");
  EXPECT_OK(LoadDefaultConfig());
}

// A case with an error text expects Retrieve to fail with exactly that text, and its other
// expectations are not looked at. Otherwise the key id, source and session token are compared,
// empty ones included.
struct ChainCase {
  std::string name;
  std::map<std::string, std::string> env;  // "{home}" replaced
  std::string credentialsFile, configFile;
  // Expected: the key id and source, or an error text ("{home}" replaced).
  std::string keyId, source, sessionToken, error;
};

// Covers the outcomes of the chain that need no server: keys found in the environment or the
// files, and setups refused before a request goes out. The role cases all fail while looking for
// their source, so STS is not contacted.
TEST(CredentialChain, LocalSources) {
  // What the last three sources lack when nothing is configured for them, with the parenthesis
  // that closes the list. The cases that end without credentials put the texts of the first two
  // sources in front of it.
  const std::string noCredentialsTail =
      "web identity: AWS_WEB_IDENTITY_TOKEN_FILE not set; container credentials: neither "
      "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI set; instance metadata: "
      "disabled by AWS_EC2_METADATA_DISABLED)";
  // In the half-environment case the file holds a complete key pair, so the expected error proves
  // that the chain stops there. In the loop case default has depth 0, then b 1, a 2, b 3, a 4 and
  // b 5, where the limit strikes: five steps, hence five "source profile" prefixes before the
  // final message.
  const ChainCase cases[] = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "tok"}},
       "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = f\n",
       "",
       "AKENV",
       "environment",
       "tok",
       ""},
      {"older variable names",
       {{"AWS_ACCESS_KEY", "AKALT"}, {"AWS_SECRET_KEY", "s"}},
       "",
       "",
       "AKALT",
       "environment",
       "",
       ""},
      {"half the environment is an error, not a fall-through",
       {{"AWS_ACCESS_KEY_ID", "AKENV"}},
       "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = f\n",
       "",
       "",
       "",
       "",
       "environment: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"credentials file, default profile",
       {},
       "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = f\naws_session_token = ft\n",
       "",
       "AKFILE",
       "shared profile \"default\"",
       "ft",
       ""},
      {"credentials file over config file for the same profile",
       {{"AWS_PROFILE", "dev"}},
       "[dev]\naws_access_key_id = AKCRED\naws_secret_access_key = c\n",
       "[profile dev]\naws_access_key_id = AKCONF\naws_secret_access_key = k\n",
       "AKCRED",
       "shared profile \"dev\"",
       "",
       ""},
      {"keys in the config file",
       {{"AWS_PROFILE", "cfg"}},
       "",
       "[profile cfg]\naws_access_key_id = AKCONF\naws_secret_access_key = k\n",
       "AKCONF",
       "shared profile \"cfg\"",
       "",
       ""},
      {"files named by the environment",
       {{"AWS_SHARED_CREDENTIALS_FILE", "{home}/elsewhere/creds"}, {"AWS_CONFIG_FILE", "{home}/elsewhere/conf"}},
       "[default]\naws_access_key_id = AKDEFAULTPATH\naws_secret_access_key = x\n",
       "",
       "",
       "",
       "",
       "no valid AWS credentials found (environment: AWS_ACCESS_KEY_ID not set; shared profile: profile \"default\" "
       "not found in {home}/elsewhere/creds or {home}/elsewhere/conf; " +
           noCredentialsTail},
      {"a profile with only a region",
       {},
       "",
       "[default]\nregion = eu-west-1\n",
       "",
       "",
       "",
       "no valid AWS credentials found (environment: AWS_ACCESS_KEY_ID not set; shared profile: profile \"default\" "
       "has no credentials; " +
           noCredentialsTail},
      {"half a profile",
       {},
       "[default]\naws_secret_access_key = x\n",
       "",
       "",
       "",
       "",
       "shared profile: profile \"default\" has only one of aws_access_key_id and aws_secret_access_key"},
      {"role without a source",
       {},
       "",
       "[default]\nrole_arn = arn:aws:iam::123456789012:role/r\n",
       "",
       "",
       "",
       "shared profile: profile \"default\" sets role_arn without source_profile, credential_source or "
       "web_identity_token_file"},
      {"role with a missing source profile",
       {},
       "",
       "[default]\nrole_arn = arn:aws:iam::123456789012:role/r\nsource_profile = gone\n",
       "",
       "",
       "",
       "shared profile: source profile \"gone\" does not exist"},
      {"role with an unknown credential source",
       {},
       "",
       "[default]\nrole_arn = arn:aws:iam::123456789012:role/r\ncredential_source = Magic\n",
       "",
       "",
       "",
       "shared profile: unsupported credential_source \"Magic\""},
      {"role whose environment source is empty",
       {},
       "",
       "[default]\nrole_arn = arn:aws:iam::123456789012:role/r\ncredential_source = Environment\n",
       "",
       "",
       "",
       "shared profile: credential_source Environment has no credentials"},
      {"roles in a loop",
       {},
       "",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
       "[default]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
       "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = a\n",
       "",
       "",
       "",
       "shared profile: source profile \"b\": source profile \"a\": source profile \"b\": source profile \"a\": "
       "source profile \"b\": profile \"b\": more than 5 chained roles"},
      {"credential_process",
       {},
       "[default]\ncredential_process = /bin/creds\n",
       "",
       "",
       "",
       "",
       "shared profile: profile \"default\": credential_process is not supported"},
      {"web identity needs a role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{home}/token"}},
       "",
       "",
       "",
       "",
       "",
       "web identity: AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not"},
      {"web identity token file missing",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{home}/token"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}},
       "",
       "",
       "",
       "",
       "",
       "web identity: open {home}/token: No such file or directory"},
      {"container URI in clear text to a remote host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
       "",
       "",
       "",
       "",
       "",
       "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI \"http://192.0.2.1/creds\" is neither https nor a "
       "loopback or container agent address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    ScopedEnv env;
    env.ClearAws().Set("HOME", home.Path()).Set("AWS_EC2_METADATA_DISABLED", "true");
    // The scratch path is known only once the home exists, so the table carries "{home}" and the
    // real path goes in here, and again into the expected error.
    for (const auto& [k, v] : c.env) env.Set(k, replaceAll(v, "{home}", home.Path()));
    if (!c.credentialsFile.empty()) home.Write(".aws/credentials", c.credentialsFile);
    if (!c.configFile.empty()) home.Write(".aws/config", c.configFile);
    auto config = LoadDefaultConfig();
    // Loading must succeed even in the cases with a broken setup: problems with credentials
    // surface in Retrieve, not while the configuration is read.
    ASSERT_OK(config);
    auto creds = config->Credentials->Retrieve();
    if (!c.error.empty()) {
      EXPECT_ERROR(creds, replaceAll(c.error, "{home}", home.Path()));
      // Leaves the case here, because a failed result holds no credentials for the checks below to
      // read.
      continue;
    }
    ASSERT_OK(creds);
    EXPECT_EQ(creds->AccessKeyId, c.keyId);
    EXPECT_EQ(creds->Source, c.source);
    EXPECT_EQ(creds->SessionToken, c.sessionToken);
  }
}

// The container agent and the instance metadata service, played by a local
// server the environment points at.
class RemoteSources : public ::testing::Test {
 protected:
  // The environment is cleared first and the routes are in place before the server starts. The
  // tests add the variable that leads to the source they want, since the address is known only
  // after the start.
  void SetUp() override {
    env.ClearAws().Set("HOME", home.Path());
    server.Http().Get("/creds", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the authorization check, so refused requests count too.
      ++containerCalls;
      // The header must match to the letter. The test's token file ends in a newline, so a
      // successful answer also proves that the newline was removed before sending.
      if (req.get_header_value("Authorization") != "secret-auth") {
        res.status = 401;
        res.set_content(R"({"code":"Unauthorized","message":"bad token"})", "application/json");
        return;
      }
      // The expiry lies exactly one hour after the start of the fake clock, 22:13:20, which gives
      // the caching test round numbers to work with.
      res.set_content(R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"s","Token":"ct",)"
                      R"("Expiration":"2023-11-14T23:13:20Z"})",
                      "application/json");
    });
    server.Http().Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back("PUT token ttl=" + req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds"));
      // A test sets tokenStatus to something other than 200 to play a metadata service that hands
      // out no session tokens; the answer then has no body.
      res.status = tokenStatus;
      if (tokenStatus == 200) res.set_content("imds-token", "text/plain");
    });
    server.Http().Get(R"(/latest/meta-data/iam/security-credentials/(.*))", [this](const httplib::Request& req,
                                                                                   httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back("GET " + req.path + " token=" + req.get_header_value("X-aws-ec2-metadata-token"));
      // One route plays both steps. With nothing after the last slash it lists the role name,
      // otherwise it answers with credentials. The name ends in a newline that must be gone from
      // the path of the second request.
      if (req.matches[1].str().empty()) res.set_content("web-role\n", "text/plain");
      else
        res.set_content(R"({"Code":"Success","AccessKeyId":"ASIAIMDS","SecretAccessKey":"s",)"
                        R"("Token":"it","Expiration":"2023-11-15T00:00:00Z"})",
                        "application/json");
    });
    server.Http().Get(
        "/latest/meta-data/placement/region", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu);
          // The path and the token go into one text, so a single comparison checks the order of
          // the requests and whether the session token was passed along.
          seen.push_back("GET " + req.path + " token=" + req.get_header_value("X-aws-ec2-metadata-token"));
          res.set_content(region, "text/plain");
        });
    server.Start();
  }

  Home home;
  ScopedEnv env;
  // Ends in a newline on purpose: the endpoint built from it must not contain one. A test that
  // changes the value while the server runs does so under mu, because the handler reads it under
  // the same lock.
  std::string region = "eu-central-1\n";
  xnet::testing::LocalServer server;
  // The program's transport, closed before the server stops: an idle
  // kept-alive connection would hold the server's shut-down for its
  // keep-alive time.
  std::shared_ptr<xnet::HttpClient> http = std::make_shared<xnet::Transport>();
  // Atomic because the handler counts on a server thread while the test reads the value on its
  // own.
  std::atomic<int> containerCalls{0};
  std::mutex mu;
  // The metadata requests in order of arrival, guarded by mu. Tests compare the whole list, so an
  // extra request fails them as surely as a missing one.
  std::vector<std::string> seen;
  int tokenStatus = 200;
  tq::testing::FakeClock clock;  // 2023-11-14T22:13:20Z
};

// Follows one provider through its first lookup, a reuse and a refresh, all on the fake clock, and
// then checks a refused token with a second configuration.
TEST_F(RemoteSources, ContainerCredentialsAreCachedUntilNearExpiry) {
  env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.URL("/creds"))
      .Set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home.Write("auth", "secret-auth\n"))
      .Set("AWS_EC2_METADATA_DISABLED", "true");
  auto config = LoadDefaultConfig({.Http = http, .Clock = &clock});
  ASSERT_OK(config);
  auto creds = config->Credentials->Retrieve();
  ASSERT_OK(creds);
  EXPECT_EQ(creds->AccessKeyId, "ASIACONTAINER");
  EXPECT_EQ(creds->SessionToken, "ct");
  EXPECT_EQ(creds->Source, "container credentials");
  ASSERT_TRUE(creds->Expires.has_value());
  EXPECT_EQ(*creds->Expires, clock.Now() + 1h);

  // The credentials expire at 23:13:20 and are reused until 23:08:20. After 54 minutes it is
  // 23:07:20, so the cached ones still serve and the count stays at 1. Two minutes later it is
  // 23:09:20, past the limit, and the server is asked a second time.
  clock.Advance(54min);
  ASSERT_OK(config->Credentials->Retrieve());
  EXPECT_EQ(containerCalls.load(), 1);
  clock.Advance(2min);  // within five minutes of the expiry
  ASSERT_OK(config->Credentials->Retrieve());
  EXPECT_EQ(containerCalls.load(), 2);

  // The variable holding the token directly, and a wrong one.
  env.Unset("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE").Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong");
  // A new load is needed because the first provider holds credentials already, while the new one
  // starts with an empty cache. The expected text joins the code and the message from the JSON
  // body of the 401 answer.
  auto refused = LoadDefaultConfig({.Http = http});
  ASSERT_OK(refused);
  EXPECT_ERROR(refused->Credentials->Retrieve(), "container credentials: Unauthorized: bad token");
}

// The full exchange with session tokens: fetch a token, list the role, fetch that role's
// credentials. The role name ends up in Source.
TEST_F(RemoteSources, InstanceMetadataWithSessionToken) {
  // The base address ends in a slash, yet the paths expected below start with a single one, so
  // joining the two must not double it.
  env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.URL("/"));
  auto config = LoadDefaultConfig({.Http = http, .Clock = &clock});
  ASSERT_OK(config);
  auto creds = config->Credentials->Retrieve();
  ASSERT_OK(creds);
  EXPECT_EQ(creds->AccessKeyId, "ASIAIMDS");
  EXPECT_EQ(creds->SessionToken, "it");
  EXPECT_EQ(creds->Source, "instance metadata (role web-role)");
  std::lock_guard lock(mu);
  // The token from the first answer has to appear in both later requests. Its requested lifetime
  // of 21600 seconds is six hours.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PUT token ttl=21600",
                      "GET /latest/meta-data/iam/security-credentials/ token=imds-token",
                      "GET /latest/meta-data/iam/security-credentials/web-role token=imds-token",
                  }));
}

// The region is asked for when a client is created, not while the configuration loads, so
// config->Region is still empty after the load and the server has seen nothing yet.
TEST_F(RemoteSources, TheRegionOfAnInstanceWhenNothingElseNamesOne) {
  env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.URL("/"));
  auto config = LoadDefaultConfig({.Http = http, .Clock = &clock});
  ASSERT_OK(config);
  EXPECT_EQ(config->Region, "");
  auto located = ServiceClient::New(*config, kRDS);
  ASSERT_NE(located, nullptr);
  EXPECT_EQ(located->Endpoint(), "https://rds.eu-central-1.amazonaws.com");
  {
    // The lock is confined to this block. The handlers take the same mutex, so holding it while a
    // client is created would block the metadata request that the client waits for.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"PUT token ttl=21600",
                                              "GET /latest/meta-data/placement/region token=imds-token"}));
  }
  // A region named anywhere else wins without asking; an answer that is no
  // region name is refused.
  env.Set("AWS_REGION", "us-west-2");
  auto named = LoadDefaultConfig({.Http = http, .Clock = &clock});
  ASSERT_OK(named);
  EXPECT_EQ(ServiceClient::New(*named, kRDS)->Endpoint(), "https://rds.us-west-2.amazonaws.com");
  env.Unset("AWS_REGION");
  {
    std::lock_guard lock(mu);
    // Still the two requests of the first client: a region from the environment must not cause a
    // question to the metadata service.
    EXPECT_EQ(seen.size(), 2u);
    region = "evil.example.com/";
  }
  std::string why;
  // Uses the first configuration again. Its region was left empty, so the service is asked anew;
  // had the earlier answer been stored, this call would succeed. The reason given is the ordinary
  // ErrNoRegion text.
  EXPECT_EQ(ServiceClient::New(*config, kRDS, {}, &why), nullptr);
  EXPECT_EQ(why, ErrNoRegion.Message());
}

// A refused token request does not end the exchange: the two later requests go out without a token
// and the credentials still arrive. The second half shows the setting that forbids this.
TEST_F(RemoteSources, InstanceMetadataWithoutSessionTokens) {
  env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.URL("/"));
  tokenStatus = 403;
  auto config = LoadDefaultConfig({.Http = http, .Clock = &clock});
  ASSERT_OK(config);
  auto creds = config->Credentials->Retrieve();
  ASSERT_OK(creds);
  EXPECT_EQ(creds->AccessKeyId, "ASIAIMDS");
  {
    std::lock_guard lock(mu);
    // Asserted rather than expected, because the next line indexes the list. The three requests
    // are the refused PUT, the role list and the role's credentials.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], "GET /latest/meta-data/iam/security-credentials/ token=");
  }

  env.Set("AWS_EC2_METADATA_V1_DISABLED", "true");
  // Loaded again because the first provider has its credentials cached and would return them
  // without asking.
  auto strict = LoadDefaultConfig({.Http = http});
  ASSERT_OK(strict);
  auto refused = strict->Credentials->Retrieve();
  ASSERT_FALSE(refused.has_value());
  // Just the end is compared. An error of the metadata service is reported as the last entry in
  // the list of what was lacking, after the texts of the sources before it.
  EXPECT_TRUE(refused.error().Message().ends_with(
      "instance metadata: no session token (403 Forbidden) and AWS_EC2_METADATA_V1_DISABLED is set)"))
      << refused.error().Message();
}

// The relative URI goes to the container agent's link-local address: a
// recording client answers instead of the network.
TEST(ContainerCredentials, RelativeUriGoesToTheAgent) {
  // Stands in for the HTTP client, so the link-local address can be checked without being reached.
  // Method, URL and authorization go into one text per request, and a missing header shows as an
  // empty value.
  struct recorder final : xnet::HttpClient {
    std::vector<std::string> urls;
    core::Result<xnet::HttpResponse> Do(const xnet::HttpRequest& request) override {
      auto auth = request.headers.find("Authorization");
      urls.push_back(request.method + " " + request.url +
                     " auth=" + (auth == request.headers.end() ? "" : auth->second));
      xnet::HttpResponse r;
      r.status = 200;
      r.statusText = "200 OK";
      // Leaves out the expiration, which must give credentials without an expiry rather than an
      // error.
      r.body = R"({"AccessKeyId":"ASIAREL","SecretAccessKey":"s","Token":"t"})";
      return r;
    }
  };
  ScopedEnv env;
  // Both addresses are set to show that the relative one wins; the port of the full one must not
  // appear in the recorded requests.
  env.ClearAws()
      .Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc")
      .Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/not-used")
      .Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "a");
  // Kept under its own type, so that the recorded requests can be read after the configuration has
  // used it as a plain HTTP client.
  auto http = std::make_shared<recorder>();
  auto config = LoadDefaultConfig({.Http = http});
  ASSERT_OK(config);
  auto creds = config->Credentials->Retrieve();
  ASSERT_OK(creds);
  EXPECT_EQ(creds->AccessKeyId, "ASIAREL");
  EXPECT_FALSE(creds->Expires.has_value());
  // The list has exactly one entry, so the container source alone was asked and the search ended
  // with its answer.
  EXPECT_EQ(http->urls, (std::vector<std::string>{"GET http://169.254.170.2/v2/credentials/abc auth=a"}));
}

}  // namespace
}  // namespace tq::aws

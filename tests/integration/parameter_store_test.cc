// The real binary reading options from the AWS parameter store (moto_server)
// and registering with the development API: a value from the store takes
// effect, the command line wins over the store, and a store that cannot be
// used stops the start.

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/aws/config.h"
#include "lib/aws/ssm.h"
#include "lib/aws/testing/moto_server.h"
#include "lib/aws/testing/scoped_env.h"
#include "testing/devapi_process.h"
#include "testing/subprocess.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BackgroundProcess;
using testing::Eventually;

// Runs the real program against a local parameter store and a development API, and checks which
// source each option ends up with and how a failed start exits. The suite shares one store server,
// so its parameters and its signature setting are put back between tests, while the directory and
// the API process belong to a single test. A test first writes parameters from its own process,
// then starts the program with a separate environment and different credentials. Results are read
// from what the API recorded, or from the exit status and stderr when the start is refused.
class ParameterStore : public ::testing::Test {
 protected:
  // moto_server takes seconds to start: one for the suite, reset per test.
  static void SetUpTestSuite() {
    // Leaves `moto` null when the server is not installed, which SetUp turns into a skip of each
    // test.
    if (aws::testing::MotoServer::Binary().empty()) return;
    motoDir_ = fs::temp_directory_path() / ("tq-ps-moto-" + std::to_string(getpid()));
    moto = new aws::testing::MotoServer(motoDir_.string());
  }
  static void TearDownTestSuite() {
    delete moto;
    moto = nullptr;
    fs::remove_all(motoDir_);
  }

  void SetUp() override {
    if (moto == nullptr) GTEST_SKIP() << "moto_server is not installed";
    ASSERT_TRUE(moto->Ok()) << moto->Log();
    ASSERT_TRUE(moto->Reset());
    // Parameters are written and read with made-up keys, so signature checks stay off unless a
    // case turns them on.
    ASSERT_TRUE(moto->RequireSignatures(false));
    dir = fs::temp_directory_path() /
          ("tq-ps-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    api = std::make_unique<testing::DevApiProcess>(TQ_DEVAPI_BINARY, (dir / "devapi").string());
    ASSERT_TRUE(api->Ok());
  }
  void TearDown() override {
    // The setting lives in the shared server and would otherwise outlast the test that turned it
    // on. `moto` is null here after a skipped SetUp, since TearDown runs then too.
    if (moto && moto->Ok()) moto->RequireSignatures(false);
    api.reset();
    // `dir` is still empty when SetUp skipped before choosing it.
    if (!dir.empty()) fs::remove_all(dir);
  }

  static inline aws::testing::MotoServer* moto = nullptr;
  static inline fs::path motoDir_;
  fs::path dir;
  std::unique_ptr<testing::DevApiProcess> api;

  // HOME points into the test's directory, where no AWS files are created, so the profiles of
  // whoever runs the test play no part. An empty `region` leaves AWS_REGION out altogether.
  std::vector<std::string> awsEnv(const std::string& region = "us-east-1") const {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",           "HOME=" + (dir / "home").string(),     "AWS_ENDPOINT_URL=" + moto->URL(),
        "AWS_ACCESS_KEY_ID=AKIDWARDEN", "AWS_SECRET_ACCESS_KEY=warden-secret", "AWS_EC2_METADATA_DISABLED=true"};
    if (!region.empty()) env.push_back("AWS_REGION=" + region);
    return env;
  }

  // The client is configured from this process's own environment, hence the scoped variables. A
  // failed ASSERT returns from this helper only: the calling test is marked failed but goes on.
  void put(const std::string& name, const std::string& value, const std::string& type = "String") {
    aws::testing::ScopedEnv env;
    env.ClearAws()
        .Set("AWS_ENDPOINT_URL", moto->URL())
        .Set("AWS_REGION", "us-east-1")
        .Set("AWS_ACCESS_KEY_ID", "AKIDTEST")
        .Set("AWS_SECRET_ACCESS_KEY", "test-secret");
    auto config = aws::LoadDefaultConfig();
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    auto client = aws::NewSsmClient(*config);
    ASSERT_NE(client, nullptr);
    auto st = client->PutParameter({name, value, type});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {TQ_WARDEN_BINARY,
                                  "--config-file=",
                                  "--api-uri=" + api->APIURI(),
                                  "--lock-dir=" + (dir / "lock").string(),
                                  "--pid-dir=" + (dir / "run").string(),
                                  "--foreground",
                                  "--log-type=stderr"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST_F(ParameterStore, OptionsFromTheStoreAndTheCommandLineFirst) {
  put("/tq/warden/api-token", testing::kDevToken, "SecureString");
  put("/tq/warden/hostname", "store-host");
  put("/tq/warden/nested/log-level", "1");  // not directly under the prefix
  put("/tq/common/log-level", "6");
  put("/tq/common/hostname", "second-prefix-host");

  BackgroundProcess warden(
      {args({"--parameter-store-prefix=/tq/warden,/tq/common", "--hostname=cmd-host", "--host-discovery-interval=0"}),
       awsEnv()},
      (dir / "out").string());
  // The host and the options are both checked on one snapshot, taken once a configuration report
  // has arrived.
  ASSERT_TRUE(Eventually([&] { return !api->State()["configReports"].empty(); }, std::chrono::seconds(10)))
      << warden.Stderr();
  json state = api->State();
  ASSERT_EQ(state["hosts"].size(), 1u);
  EXPECT_EQ(state["hosts"][0]["name"], "cmd-host");
  json elems = state["configReports"].back()["config"]["Elems"];
  EXPECT_EQ(elems["api-token"]["source"], "awsps") << elems.dump();
  EXPECT_EQ(elems["api-token"]["sensitive"], true);
  EXPECT_EQ(elems["hostname"]["value"], "cmd-host");
  EXPECT_EQ(elems["hostname"]["source"], "cmdline");
  // "1" here would mean the nested name was read. /tq/warden has no log-level directly under it,
  // so the second prefix supplies "6".
  EXPECT_EQ(elems["log-level"]["value"], "6");
  EXPECT_EQ(elems["log-level"]["source"], "awsps");
  EXPECT_EQ(elems["parameter-store-prefix"]["source"], "cmdline");

  warden.Signal(SIGTERM);
  // Waiting for the exit first lets the search for the token below cover the shutdown messages
  // too.
  EXPECT_EQ(warden.Wait(), 0) << warden.Stderr();
  // The secret never reaches the log.
  EXPECT_EQ(warden.Stderr().find(testing::kDevToken), std::string::npos);
}

TEST_F(ParameterStore, AStoreThatCannotBeReadStopsTheStart) {
  // Written before the loop, while signatures are still unchecked; the last case turns the check
  // on.
  put("/tq/warden/api-token", testing::kDevToken, "SecureString");
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string prefix;
    bool requireSignatures;
    int status;
    std::string err;
  } cases[] = {
      {"no region", awsEnv(""), "/tq/warden", false, 2, "failed to create ssm client\n"},
      {"no such profile",
       [&] {
         // A copy of the usual environment plus a profile that no file under HOME defines.
         auto env = awsEnv();
         env.push_back("AWS_PROFILE=nosuch");
         return env;
       }(),
       "/tq/warden", false, 2, "failed to get shared config profile, nosuch\n"},
      {"an empty prefix leaves the token unset", awsEnv(), "/tq/other", false, 3, "api-token flag required\n"},
      // moto checking signatures does not know the program's key.
      {"credentials AWS refuses", awsEnv(), "/tq/warden", true, 2, "InvalidClientTokenId: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, because the server keeps the value from the one before.
    ASSERT_TRUE(moto->RequireSignatures(c.requireSignatures));
    auto r = testing::RunProcess({args({"--parameter-store-prefix=" + c.prefix, "--hostname=h"}), c.env});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Three cases share status 2, so the message is what tells them apart. Status 3 belongs to a
    // store that was read but held nothing under /tq/other, leaving the token missing.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tq

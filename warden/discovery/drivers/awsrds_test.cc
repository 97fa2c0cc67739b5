/*
 * Tests the driver's rounds and its one-line environment diagnosis. Most rounds run in a Harness,
 * which feeds the driver a scripted fakeRds and an in-memory environment and records registrations
 * in a RecordingRegistrar; assertions then read the requested markers, the recorded hosts and the
 * captured log. The diagnosis is tested on its own with temporary files. The last test swaps the
 * fakes for the default tables and a local moto_server, and is skipped where that is not
 * installed.
 */
#include "warden/discovery/drivers/awsrds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/aws/client.h"
#include "lib/aws/testing/moto_server.h"
#include "lib/aws/testing/scoped_env.h"
#include "lib/core/text.h"
#include "lib/digest/digest.h"
#include "lib/log/capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "warden/discovery/drivers/recording_registrar.h"

namespace tq::warden::discovery::drivers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using registrar = testing::RecordingRegistrar;

// Pages of instances and clusters, as RDS answers them.
struct fakeRds final : aws::RdsAPI {
  core::Result<aws::DescribeDBInstancesOutput> DescribeDBInstances(const std::string& marker) override {
    // Recorded before the failure check, so refused requests show up as well. The prefixes i: and
    // c: let one list prove the order of instance and cluster requests.
    markers.push_back("i:" + marker);
    if (fail) return core::Fail("ExpiredToken: the token has expired");
    auto page = instancePages.find(marker);
    // A marker that no test scripted is an error, so paging too far shows up as a failed discovery
    // and not as an empty page.
    if (page == instancePages.end()) return core::Fail("unexpected marker " + marker);
    return page->second;
  }
  core::Result<aws::DescribeDBClustersOutput> DescribeDBClusters(const std::string& marker) override {
    markers.push_back("c:" + marker);
    if (fail) return core::Fail("ExpiredToken: the token has expired");
    // The same answer for every marker; a test that needs several cluster pages would have to
    // extend this.
    return clusters;
  }
  // Keyed by the marker that requests the page; the empty marker is the first page.
  std::map<std::string, aws::DescribeDBInstancesOutput> instancePages;
  aws::DescribeDBClustersOutput clusters;
  std::vector<std::string> markers;
  bool fail = false;
};

// Sets the port on the endpoint only, so the driver takes its fallback path; a test of the
// instance's own port sets DbInstancePort itself.
aws::DBInstance instance(std::string id, std::string engine, std::string version, std::string address, int port,
                         std::string status = "available") {
  aws::DBInstance db;
  db.DBInstanceIdentifier = std::move(id);
  db.Engine = std::move(engine);
  db.EngineVersion = std::move(version);
  db.DBInstanceStatus = std::move(status);
  db.Endpoint = aws::DBEndpoint{std::move(address), port};
  return db;
}

// A file table in which no file exists.
provider::file::Table noFiles() {
  auto files = provider::file::Table::Default();
  // ENOENT is the one error that the driver reads as missing, so with no variables set the
  // diagnosis ends in "creds file not found".
  files.Open = [](const std::string& path, int, mode_t, mode_t) -> core::Result<provider::file::FilePtr> {
    return core::Fail(core::Error::FromErrno(path, ENOENT));
  };
  return files;
}

// The tables' lambdas hold this, so a Harness must stay where it was built and outlive each driver
// that uses its tables.
struct Harness {
  std::shared_ptr<fakeRds> rds = std::make_shared<fakeRds>();
  std::map<std::string, std::string> environment;
  int configLoads = 0;
  std::shared_ptr<registrar> reg = std::make_shared<registrar>("awsrds");
  AwsRdsDriver driver{tables()};

  AwsRdsTables tables() {
    provider::env::Table env = provider::env::Table::Default();
    // An absent variable reads as an empty string, which ExamineEnvVars treats as not set.
    env.Getenv = [this](const std::string& name) {
      auto v = environment.find(name);
      return v == environment.end() ? std::string() : v->second;
    };
    // Writes go to the map, so the environment of the test process is not changed.
    env.Setenv = [this](const std::string& name, const std::string& value) {
      environment[name] = value;
      return core::Ok();
    };
    AwsRdsTables t{env, noFiles(), {}, {}};
    t.loadConfig = [this]() -> core::Result<aws::Config> {
      // Counted so that a test can show that a disabled driver returns before it loads the
      // configuration.
      ++configLoads;
      return aws::Config{};
    };
    // Each round gets the same fake, so markers and pages carry over between rounds unless a test
    // resets them.
    t.newClient = [this](const aws::Config&) -> core::Result<std::shared_ptr<aws::RdsAPI>> { return rds; };
    return t;
  }
  Harness() { driver.SetRegistrar(reg); }
};

// Covers filtering, paging, port choice, naming and the cluster listing in one round, then a
// second round with a host that is already known.
TEST(AwsRds, InstancesAcrossPagesAndTheirClusters) {
  Harness h;
  // The spaces around the version, and around the name pg-1 below, must not reach the registered
  // host.
  auto aurora = instance("aurora-1", "aurora-mysql", " 8.0.mysql_aurora.3.05.2 ", "aurora-1.example", 3306);
  // This identifier on an accepted instance is what makes the driver ask for clusters.
  aurora.DBClusterIdentifier = "aurora-c";
  auto multiAZ = instance(" pg-1 ", "postgres", "16.3", "pg-1.example", 5432);
  multiAZ.MultiAZ = true;
  // The endpoint's port 0 is unusable, so the expected 3307 can come only from DbInstancePort.
  auto byInstancePort = instance("maria-1", "mariadb", "", "maria-1.example", 0);
  byInstancePort.DbInstancePort = 3307;
  // Two of the six are accepted, which keeps the paging going. The others fail one check each:
  // status, engine, empty name, and port 65535, just above the usable range.
  h.rds->instancePages[""] = {{
                                  aurora,
                                  multiAZ,
                                  instance("starting", "mysql", "8.0", "s.example", 3306, "creating"),
                                  instance("ora-1", "oracle-ee", "19", "ora.example", 1521),
                                  instance("", "mysql", "8.0", "noname.example", 3306),
                                  instance("noport", "mysql", "8.0", "noport.example", 65535),
                              },
                              "page2"};
  h.rds->instancePages["page2"] = {{byInstancePort, instance("v6", "mysql", "5.7", "2001:db8::5", 3306)}, "page3"};
  // A page without an accepted instance ends the paging, marker or not.
  h.rds->instancePages["page3"] = {{instance("gone", "mysql", "8.0", "g.example", 3306, "deleting")}, "page4"};
  aws::DBCluster cluster;
  cluster.DBClusterIdentifier = "aurora-c";
  cluster.Engine = "aurora-mysql";
  cluster.EngineVersion = "8.0.mysql_aurora.3.05.2";
  cluster.Status = "available";
  cluster.Endpoint = "aurora-c.cluster.example";
  cluster.Port = 3306;
  // The empty marker ends the cluster paging after one page.
  h.rds->clusters = {{cluster}, ""};

  // Debug level is needed because the messages on unsupported engines and known hosts are logged
  // there.
  log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
  h.driver.Discover(Round());
  // page4 is missing although page3 names it, since nothing on page3 was accepted. The cluster
  // request comes after the last instance page.
  EXPECT_THAT(h.rds->markers, ElementsAre("i:", "i:page2", "i:page3", "c:"));
  std::vector<std::string> got;
  for (const auto& host : h.reg->hosts) {
    // Rebuilds the uuid from its parts: the bindings are the last word of the description, as in
    // "listening on pg-1.example:5432", and 1234 is the host ID the recording registrar gives.
    EXPECT_EQ(host.UUID, digest::MD5Hex("1234/" + host.Description.substr(host.Description.rfind(' ') + 1)));
    EXPECT_EQ(core::MapText(host.Options), "map[query-capture:poll]");
    got.push_back(host.Type + " | " + host.Name + " | " + host.Description);
  }
  // The order is that of the pages, with clusters after all instances. The Aurora instance and its
  // cluster have different endpoints and so are two hosts.
  EXPECT_THAT(got,
              ElementsAre("mysql | aurora-1 | Aurora MySQL 8.0.mysql_aurora.3.05.2 on aurora-1 listening on "
                          "aurora-1.example:3306",
                          "pgsql | pg-1 | PostgreSQL 16.3 MultiAZ on pg-1 listening on pg-1.example:5432",
                          "mysql | maria-1 | MariaDB MySQL on maria-1 listening on maria-1.example:3307",
                          "mysql | v6 | MySQL 5.7 on v6 listening on [2001:db8::5]:3306",
                          "mysql | aurora-c | Aurora MySQL 8.0.mysql_aurora.3.05.2 cluster on aurora-c listening on "
                          "aurora-c.cluster.example:3306"));
  // The second host is pg-1, so this shows that a postgres engine gets the PostgreSQL agents with
  // the right binding.
  EXPECT_THAT(h.reg->known.at(h.reg->hosts[1].UUID)->agents,
              ElementsAre("tq-pgsql-metrics map[binding:pg-1.example:5432 enable-stat-stmts:true]"));
  // The space inside the quotes is expected: the message quotes the suffix, which starts with one.
  EXPECT_THAT(capture.Text(), HasSubstr("unsupported engine: \"oracle-ee\" version \" 19\""));
  EXPECT_THAT(capture.Text(), HasSubstr("Aurora MySQL 8.0.mysql_aurora.3.05.2 scheduled for registration as "
                                        "'aurora-1' with uuid "));

  // Without instances in a cluster, clusters are not asked for.
  h.rds->instancePages[""] = {{multiAZ}, ""};
  h.rds->markers.clear();
  h.driver.Discover(Round());
  EXPECT_THAT(h.rds->markers, ElementsAre("i:"));
  EXPECT_THAT(capture.Text(), HasSubstr("is already known with id 101"));
}

// Three ways to fail: a request error that leaves the driver on, and the host limit and a
// configuration error, which each switch it off.
TEST(AwsRds, FailuresTheFirstInFullTheLimitAndASetupThatFails) {
  Harness h;
  h.rds->fail = true;
  log::ScopedCapture capture(static_cast<int>(log::LogLevel::Debug));
  // Both rounds fail in the same way; only the first may carry the diagnosis.
  h.driver.Discover(Round());
  h.driver.Discover(Round());
  const std::string diagnosis = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found";
  // The full message occurs once, while its beginning, checked next, occurs twice because the
  // second failure is logged at debug level.
  EXPECT_EQ(tq::testing::CountOf(
                capture.Text(), "AWS RDS instance discovery failed: ExpiredToken: the token has expired\n" + diagnosis),
            1u);
  EXPECT_EQ(tq::testing::CountOf(capture.Text(), "AWS RDS instance discovery failed: ExpiredToken"), 2u);

  // 1001 instances switch the driver off for good.
  h.rds->fail = false;
  aws::DescribeDBInstancesOutput many;
  // One more than the limit of 1000. They share one address, which does not matter here, because
  // the limit counts accepted instances and not distinct endpoints.
  for (int i = 0; i < 1001; ++i)
    many.DBInstances.push_back(instance(fmt::format("db{}", i), "mysql", "8.0", "h", 3306));
  h.rds->instancePages[""] = many;
  h.driver.Discover(Round());
  EXPECT_THAT(capture.Text(), HasSubstr("found 1000+ RDS instances, disabling driver"));
  // The hosts are dropped before registration, not cut to the first 1000.
  EXPECT_TRUE(h.reg->hosts.empty());
  const int loads = h.configLoads;
  // The count of configuration loads stays the same, so this round ended at the disabled_ check.
  h.driver.Discover(Round());
  EXPECT_EQ(h.configLoads, loads);

  Harness broken;
  // Copies the harness's tables and replaces the loader before the driver takes them. The lambdas
  // still point into broken, which is declared first and so outlives failing.
  auto tables = broken.tables();
  tables.loadConfig = []() -> core::Result<aws::Config> {
    return core::Fail("failed to get shared config profile, x");
  };
  AwsRdsDriver failing(std::move(tables));
  failing.SetRegistrar(broken.reg);
  failing.Discover(Round());
  failing.Discover(Round());
  // Two rounds but one message, because the first failure disabled the driver.
  EXPECT_EQ(tq::testing::CountOf(capture.Text(), "AWS RDS setup failed: failed to get shared config profile, x\n"), 1u);
}

TEST(AwsRds, TheEnvironmentInOneLine) {
  tq::testing::TempDir home("tq-rds-home");
  // The first path exists and the second does not, and the cases use the real file system to tell
  // them apart.
  const std::string shared = home.Write(".aws/credentials", "[default]\n"), absent = home.Path() + "/none";
  // Each case pairs an environment with the exact line it must give. The third sets a valid HOME
  // as well, to show that the missing explicit file still decides the result.
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"HOME", home.Path()}},
       "AWS_*_KEY set; using HOME for " + shared},
      {{{"AWS_ACCESS_KEY", "AKID"}, {"HOME", absent}},
       "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; HOME is " + absent + " but " + absent +
           "/.aws/credentials does not exist"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", absent}, {"HOME", home.Path()}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_SHARED_CREDENTIALS_FILE " + absent + " does not exist"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", shared}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using AWS_SHARED_CREDENTIALS_FILE = " + shared},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn"}, {"USERPROFILE", home.Path()}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set; using USERPROFILE "
       "for " +
           shared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto env = provider::env::Table::Default();
    env.Getenv = [&](const std::string& name) {
      auto v = c.env.find(name);
      return v == c.env.end() ? std::string() : v->second;
    };
    // Each case ends at an explicit file or a home directory, so the real Setenv in this table is
    // not reached.
    EXPECT_EQ(ExamineEnvVars(env, provider::file::Table::Default()), c.want);
  }
  // Without a home, root's credentials file is pointed at when it exists.
  std::map<std::string, std::string> set;
  auto env = provider::env::Table::Default();
  env.Getenv = [](const std::string&) { return std::string(); };
  // Captures the write, so that the test can check it without pointing the process at root's
  // credentials.
  env.Setenv = [&](const std::string& name, const std::string& value) {
    set[name] = value;
    return core::Ok();
  };
  auto files = provider::file::Table::Default();
  // Sends the open of root's file to the temporary one, so the result does not depend on the
  // machine or on the user running the test.
  files.Open = [&](const std::string& path, int flags, mode_t mode, mode_t umask) {
    return provider::file::Table::Default().Open(path == "/root/.aws/credentials" ? shared : path, flags, mode, umask);
  };
  EXPECT_EQ(ExamineEnvVars(env, files),
            "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; forced AWS_SHARED_CREDENTIALS_FILE to /root/.aws/credentials");
  // The variable gets the path that was asked for, not the one that the open was redirected to.
  EXPECT_EQ(set["AWS_SHARED_CREDENTIALS_FILE"], "/root/.aws/credentials");
}

// Against moto_server, through the AWS client's configuration as users set
// it up: credentials and region from the environment, the endpoint from
// AWS_ENDPOINT_URL_RDS.
TEST(AwsRds, InstancesAndClustersOfAnAccountInMoto) {
  // The test needs an external program, so without it the test is skipped and not failed.
  if (aws::testing::MotoServer::Binary().empty()) GTEST_SKIP() << "moto_server is not installed";
  tq::testing::TempDir dir("tq-rds-moto");
  aws::testing::MotoServer moto(dir.Path());
  ASSERT_TRUE(moto.Ok()) << moto.Log();
  aws::testing::ScopedEnv env;
  // HOME is the temporary directory, so no credentials file of the user is picked up; the keys
  // come from the variables. Disabling the EC2 metadata service keeps the client from looking for
  // credentials there.
  env.ClearAws()
      .Set("HOME", dir.Path())
      .Set("AWS_ENDPOINT_URL_RDS", moto.URL())
      .Set("AWS_REGION", "eu-west-1")
      .Set("AWS_EC2_METADATA_DISABLED", "true")
      .Set("AWS_ACCESS_KEY_ID", "AKIDMOTOTEST")
      .Set("AWS_SECRET_ACCESS_KEY", "moto-secret");

  // Has to follow the variables above, which hold the endpoint, region and keys. This client only
  // fills the account; the driver builds its own from the same environment.
  auto config = aws::LoadDefaultConfig();
  ASSERT_OK(config);
  auto rds = aws::ServiceClient::New(*config, aws::kRDS);
  ASSERT_NE(rds, nullptr);
  // A refused request is recorded as a failure but does not stop the test, so the later ones still
  // run and report.
  auto create = [&](std::string_view action, const aws::QueryParams& params) {
    auto answer = rds->CallQuery(action, "2014-10-31", params);
    EXPECT_TRUE(answer) << action << ": " << (answer ? "" : answer.error().Message());
  };
  create("CreateDBInstance", {{"DBInstanceIdentifier", "shop"},
                              {"DBInstanceClass", "db.t3.micro"},
                              {"Engine", "mysql"},
                              {"EngineVersion", "8.0.35"},
                              {"AllocatedStorage", "20"},
                              {"MasterUsername", "admin"},
                              {"MasterUserPassword", "password123"}});
  create("CreateDBInstance", {{"DBInstanceIdentifier", "ledger"},
                              {"DBInstanceClass", "db.t3.micro"},
                              {"Engine", "postgres"},
                              {"EngineVersion", "16.3"},
                              {"MultiAZ", "true"},
                              {"AllocatedStorage", "20"},
                              {"MasterUsername", "admin"},
                              {"MasterUserPassword", "password123"}});
  // The cluster comes before orders-1, which names it and thereby leads the driver to list
  // clusters.
  create("CreateDBCluster", {{"DBClusterIdentifier", "orders"},
                             {"Engine", "aurora-mysql"},
                             {"EngineVersion", "8.0.mysql_aurora.3.05.2"},
                             {"MasterUsername", "admin"},
                             {"MasterUserPassword", "password123"}});
  create("CreateDBInstance", {{"DBInstanceIdentifier", "orders-1"},
                              {"DBInstanceClass", "db.r6g.large"},
                              {"Engine", "aurora-mysql"},
                              {"DBClusterIdentifier", "orders"}});

  auto reg = std::make_shared<registrar>("awsrds");
  // The default tables run the real loading, client creation and environment examination, which
  // the other tests replace.
  AwsRdsDriver driver(AwsRdsTables::Default(provider::env::Table::Default(), provider::file::Table::Default()));
  driver.SetRegistrar(reg);
  log::ScopedCapture capture;
  driver.Discover(Round());
  // Keyed by name, so that the checks do not depend on the order in which the server lists the
  // databases.
  std::map<std::string, std::string> byName;
  for (const auto& host : reg->hosts) byName[host.Name] = host.Type + " | " + host.Description;
  // Three instances and one cluster. A wrong count stops the test here and prints the log, before
  // the lookups below would add empty entries.
  ASSERT_EQ(byName.size(), 4u) << capture.Text();
  // Only the start of the address is compared, since the server makes up the rest of it.
  EXPECT_THAT(byName["shop"], HasSubstr("mysql | MySQL 8.0.35 on shop listening on shop."));
  EXPECT_THAT(byName["ledger"], HasSubstr("pgsql | PostgreSQL 16.3 MultiAZ on ledger listening on ledger."));
  // orders-1 was created without an engine version, so the text is checked only up to the product.
  EXPECT_THAT(byName["orders-1"], HasSubstr("mysql | Aurora MySQL"));
  EXPECT_THAT(byName["orders"], HasSubstr(" cluster on orders listening on orders.cluster-"));
  // The driver's first request or setup failure is logged with this word, so its absence shows
  // that both listings went through.
  EXPECT_THAT(capture.Text(), Not(HasSubstr("failed")));
}

}  // namespace
}  // namespace tq::warden::discovery::drivers

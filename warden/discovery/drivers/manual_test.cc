#include "warden/discovery/drivers/manual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/text.h"
#include "lib/digest/digest.h"
#include "lib/log/capture.h"
#include "lib/xnet/dial.h"
#include "testing/matchers.h"
#include "warden/discovery/drivers/recording_registrar.h"

namespace tq::warden::discovery::drivers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The system's services database, as the driver uses it by default.
core::Result<int> systemPorts(std::string_view service) { return xnet::LookupPort(service); }

std::string describe(const core::Result<HostAttrs>& h) {
  if (!h) return "error: " + h.error().Message();
  std::string out = h->hostType + " " + h->product + " " + h->bindings;
  if (!h->name.empty()) out += " name=" + h->name;
  if (!h->captureMethod.empty()) out += " capture=" + h->captureMethod;
  out += " " + core::MapText(h->credentials);
  if (!h->extraArgs.empty()) out += " extra" + core::MapText(h->extraArgs);
  return out;
}

TEST(ManualURIs, EveryFormAndEveryRefusal) {
  struct Case {
    std::string uri;
    std::string want;
  } cases[] = {
      {"mysql://app:s3cret@10.0.0.9:3306/app",
       "mysql MySQL 10.0.0.9:3306 map[db:app host:10.0.0.9 pass:s3cret port:3306 user:app]"},
      {"postgres://db.example:5432", "pgsql PostgreSQL db.example:5432 map[host:db.example port:5432]"},
      {"postgresql://u@[::1]:5432/", "pgsql PostgreSQL [::1]:5432 map[host:::1 port:5432 user:u]"},
      {"mongo://[2001:DB8:0::1]:27017", "mongo MongoDB [2001:db8::1]:27017 map[host:2001:db8::1 port:27017]"},
      {"mongodb://h:27017", "mongo MongoDB h:27017 map[host:h port:27017]"},
      {"mongodb://[FE80::1%25eth0]:27017", "mongo MongoDB [fe80::1%eth0]:27017 map[host:fe80::1%eth0 port:27017]"},
      {"mongodb+srv://u:p@cluster0.example:27017",
       "mongo MongoDB cluster0.example:27017 map[host:cluster0.example pass:p port:27017 protocolType:srv user:u]"},
      {"mssql://sa:pw@10.1.1.1:1433", "mssql MsSQLServer 10.1.1.1:1433 map[host:10.1.1.1 pass:pw port:1433 user:sa]"},
      {"es://127.0.0.1:9200", "es Elasticsearch 127.0.0.1:9200 map[host:127.0.0.1 port:9200]"},
      {"redis://:pw@127.0.0.1:6379", "redis Redis 127.0.0.1:6379 map[host:127.0.0.1 pass:pw port:6379 user:]"},
      {"vitess://127.0.0.1:15306?binding-http=127.0.0.1:15000",
       "vitess Vitess 127.0.0.1:15306 map[host:127.0.0.1 port:15306] extramap[binding-http:127.0.0.1:15000]"},
      {"docdb://u:p@docdb.example:27017?arn=arn:aws:rds:eu-west-1:1:cluster:c1",
       "docdb DocumentDB docdb.example:27017 map[arn:arn:aws:rds:eu-west-1:1:cluster:c1 host:docdb.example pass:p "
       "port:27017 user:u]"},
      // Named, a service-name port, schemas in any case.
      {"billing=MySQL://10.0.0.9:mysql", "mysql MySQL 10.0.0.9:3306 name=billing map[host:10.0.0.9 port:3306]"},
      // Percent-escapes in user and password; an empty password is one.
      {"mysql://a%40b:p%3Aw%2Fd%25@h:3306", "mysql MySQL h:3306 map[host:h pass:p:w/d% port:3306 user:a@b]"},
      {"mysql://u:@h:3306", "mysql MySQL h:3306 map[host:h pass: port:3306 user:u]"},
      // TLS and capture parameters; keys in any case.
      {"mysql://h:3306?TLS=skip-verify&query-capture=slow-log",
       "mysql MySQL h:3306 capture=slow-log map[host:h port:3306 sslEnabled:skip-verify]"},
      {"postgres://h:5432?sslmode=verify-full&sslrootcert_unused_is_refused=1",
       "error: unsupported manual parameter: \"sslrootcert_unused_is_refused\""},
      {"postgres://h:5432?sslmode=verify-full&sslCA=%2Fetc%2Fca.pem&sslcert=c.pem&sslkey=k.pem",
       "pgsql PostgreSQL h:5432 map[host:h port:5432 sslCA:/etc/ca.pem sslCert:c.pem sslEnabled:true sslKey:k.pem "
       "sslMode:verify-full]"},
      {"mongodb://h:27017?tlsCAFile=ca.pem&tlsCertificateKeyFile=k.pem",
       "mongo MongoDB h:27017 map[host:h port:27017 sslCA:ca.pem sslEnabled:true sslKey:k.pem]"},
      {"mysql://h:3306?bindings=10.0.0.2:3306&bindings=10.0.0.1:3306",
       "mysql MySQL 10.0.0.1:3306,10.0.0.2:3306 map[host:h port:3306]"},
      // Refusals.
      {"mysql://h:3306?query-capture=everything", "error: invalid manual capture-method: \"everything\""},
      {"mysql://h:3306?Color=blue", "error: unsupported manual parameter: \"Color\""},
      {"mysql://h:3306?bindings=not-an-address", "error: invalid manual bindings: \"not-an-address\""},
      {"oracle://h:1521", "error: unsupported schema: 'oracle'"},
      {"h:3306", "error: unsupported schema: 'h'"},
      {"mysql://h:70000", "error: invalid port number: 70000"},
      {"mysql://h:no-such-service", "error: bad port: lookup tcp/no-such-service: unknown port"},
      {"mysql://h", "error: unable to read host/port: address h: missing port in address"},
      {"mysql://:3306", "error: empty host or port"},
      {"mysql://u:p%zz@h:3306", "error: malformed DSN, make sure that parts are urlencoded"},
      {"mysql://u:p @h:3306", "error: malformed DSN, make sure that parts are urlencoded"},
      {"=mysql://h:3306", "error: malformed DSN, make sure that parts are urlencoded"},
      {"x=oracle://h:1", "error: malformed DSN, make sure that parts are urlencoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto h = ParseURI(c.uri, systemPorts);
    if (!h) {
      auto named = ParseNameURI(c.uri, systemPorts);
      if (named) h = std::move(named);
    }
    EXPECT_EQ(describe(h), c.want);
  }
  // A name is resolved: the identity follows the addresses.
  auto resolved = ParseURI("mysql://h:3306?bindings=localhost:3306", systemPorts);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_THAT(resolved->bindings, HasSubstr("127.0.0.1:3306"));
}

using registrar = testing::RecordingRegistrar;

TEST(ManualDriver, RegistersEachGoodURIEveryRoundAndReportsBadOnesWithoutTheirPasswords) {
  ManualDriver driver(systemPorts);
  auto options = driver.Options();
  ASSERT_TRUE(options.at("host-uri")->Sensitive);
  ASSERT_OK(
      options.at("host-uri")
          ->VarPtr->Set("mysql://app:s3cret@10.0.0.9:3306/app,oracle://sys:t0psecret@10.0.0.8:1521,"
                        "cache=redis://:hunter2@10.0.0.7:6379?query-capture=sniff,mysql://u:p4ss@10.0.0.6:99999"));
  ASSERT_OK(options.at("query-capture")->VarPtr->Set("slow-log"));
  auto reg = std::make_shared<registrar>("manual");
  driver.SetRegistrar(reg);

  log::ScopedCapture capture;
  driver.Discover(Round());
  ASSERT_EQ(reg->hosts.size(), 2u);
  const Host mysql = reg->hosts[0];
  EXPECT_EQ(mysql.UUID, digest::MD5Hex("1234/10.0.0.9:3306"));
  EXPECT_EQ(mysql.Name, "db1");
  EXPECT_EQ(mysql.Type, "mysql");
  EXPECT_EQ(mysql.Description, "MySQL on db1 listening on 10.0.0.9:3306");
  EXPECT_EQ(core::MapText(mysql.Options), "map[log-source:local query-capture:slow-log]");
  const Host redis = reg->hosts[1];
  EXPECT_EQ(redis.Name, "cache");
  EXPECT_EQ(core::MapText(redis.Options), "map[query-capture:sniff]");

  auto& mysqlHandle = *reg->known.at(mysql.UUID);
  EXPECT_EQ(core::MapText(mysqlHandle.credentials), "map[db:app host:10.0.0.9 pass:s3cret port:3306 user:app]");
  EXPECT_THAT(mysqlHandle.agents,
              ::testing::ElementsAre("tq-mysql-metrics map[binding:10.0.0.9:3306 enable-perf-schema:false "
                                     "slow-log-source:local]"));
  EXPECT_EQ(reg->known.at(redis.UUID)->agents.size(), 2u);

  const std::string first = capture.Text();
  EXPECT_THAT(first, HasSubstr("host-uri oracle://sys:xxxxx@10.0.0.8:1521: unsupported schema: 'oracle'"));
  EXPECT_THAT(first, HasSubstr("host-uri mysql://u:xxxxx@10.0.0.6:99999: invalid port number: 99999"));
  EXPECT_THAT(first, HasSubstr("MySQL scheduled for registration as \"db1\" with uuid " + mysql.UUID +
                               " using method \"slow-log\""));
  EXPECT_THAT(first, HasSubstr("1 agent(s) registered for MySQL host host100"));
  for (const char* secret : {"s3cret", "t0psecret", "hunter2", "p4ss"}) EXPECT_THAT(first, Not(HasSubstr(secret)));

  // The service chose another capture method for the MySQL server: it wins,
  // with a warning; the bad URIs are reported again.
  mysqlHandle.options_["query-capture"] = "sniff";
  mysqlHandle.agents.clear();
  const size_t seen = capture.Text().size();
  driver.Discover(Round());
  EXPECT_EQ(reg->hosts.size(), 4u);
  EXPECT_EQ(reg->known.size(), 2u);
  const std::string second = capture.Text().substr(seen);
  EXPECT_THAT(second, HasSubstr("uuid " + mysql.UUID +
                                " is already known with id 100 but a different query-capture: \"sniff\" instead of "
                                "\"slow-log\""));
  EXPECT_THAT(mysqlHandle.agents, ::testing::ElementsAre("tq-mysql-metrics map[binding:10.0.0.9:3306]",
                                                         "tq-mysql-query map[binding:10.0.0.9:3306]"));
  EXPECT_THAT(second, HasSubstr("unsupported schema: 'oracle'"));
  EXPECT_THAT(second, Not(HasSubstr("t0psecret")));
}

// The warnings about URIs that do not parse come every round; none may show
// a piece of a password, wherever the URI put it. One whose user
// information stands where a URI has it shows it with the password masked,
// as always.
TEST(ManualDriver, WarningsAboutBadURIsShowNoPieceOfAPassword) {
  struct warnCase {
    std::string hostURIs;               // the option's value
    std::vector<std::string> secrets;   // pieces of passwords in it
    std::vector<std::string> warnings;  // every warning, whole
  } cases[] = {
      // A password with "/": the rest of it reads as the path.
      {"mysql://u:12/S3cr3t@db.example:3306/app?color=blue",
       {"12/", "S3cr3t"},
       {"host-uri mysql://xxxxx@db.example:3306/app?color=blue: unsupported manual parameter: \"color\""}},
      {"mysql://u:7q/S3cr3t@db.example:3306",
       {"7q", "S3cr3t"},
       {"host-uri mysql://xxxxx@db.example:3306: bad port: lookup tcp/xxxxx: unknown port"}},
      // With "#": the rest reads as a fragment; with "?", as parameters.
      {"mongodb://u:S3cr3t#F6@db.example:27017",
       {"S3cr3t", "F6"},
       {"host-uri mongodb://xxxxx@db.example:27017: bad port: lookup tcp/xxxxx: unknown port"}},
      {"redis://:Zq9?query-capture=Wv8@127.0.0.1:6379",
       {"Zq9", "Wv8"},
       {"host-uri redis://xxxxx@127.0.0.1:6379: empty host or port"}},
      // With ",": the list's separator cuts it in pieces, each an entry.
      {"mysql://u:S3cr3t,D4@db.example:3306",
       {"S3cr3t", "D4"},
       {"host-uri mysql://xxxxx: bad port: lookup tcp/xxxxx: unknown port",
        "host-uri xxxxx@db.example:3306: malformed DSN, make sure that parts are urlencoded"}},
      {"mysql://u:Zq9,Xk3,Wv:8j@db.example:3306,oracle://sys:t0p@10.0.0.8:1521",
       {"Zq9", "Xk3", "Wv", "8j", "t0p"},
       {"host-uri mysql://xxxxx: bad port: lookup tcp/xxxxx: unknown port", "host-uri xxxxx: unsupported schema: ''",
        "host-uri xxxxx@db.example:3306: unsupported schema: 'xxxxx'",
        "host-uri oracle://sys:xxxxx@10.0.0.8:1521: unsupported schema: 'oracle'"}},
      {"mysql://h:1?Xk3=1,Jy7@db.example:3306",
       {"Xk3", "Jy7"},
       {"host-uri mysql://xxxxx: unsupported manual parameter: \"xxxxx\"",
        "host-uri xxxxx@db.example:3306: malformed DSN, make sure that parts are urlencoded"}},
      // Without a scheme.
      {"u:S3cr3t@db.example:3306", {"S3cr3t"}, {"host-uri xxxxx@db.example:3306: unsupported schema: 'xxxxx'"}},
      // User information where a URI has it: as always.
      {"oracle://sys:S3cr3t@10.0.0.8:1521,billing=mysql://u:S3cr3t@10.0.0.6:99999,mysql://db.example:33o6",
       {"S3cr3t"},
       {"host-uri oracle://sys:xxxxx@10.0.0.8:1521: unsupported schema: 'oracle'",
        "host-uri billing=mysql://u:xxxxx@10.0.0.6:99999: malformed DSN, make sure that parts are urlencoded",
        "host-uri mysql://db.example:33o6: bad port: lookup tcp/33o6: unknown port"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostURIs);
    ManualDriver driver(systemPorts);
    ASSERT_OK(driver.Options().at("host-uri")->VarPtr->Set(c.hostURIs));
    driver.SetRegistrar(std::make_shared<registrar>("manual"));
    log::ScopedCapture capture;
    driver.Discover(Round());
    std::vector<std::string> warnings;
    for (const auto& line : core::Split(capture.Text(), '\n')) {
      if (const size_t at = line.find("host-uri "); at != std::string::npos) warnings.push_back(line.substr(at));
    }
    EXPECT_EQ(warnings, c.warnings);
    for (const auto& w : warnings) {
      for (const auto& secret : c.secrets) EXPECT_THAT(w, Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace tq::warden::discovery::drivers

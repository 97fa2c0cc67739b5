// The wire formats around the signature: XML answers, error answers of both
// protocols, form encoding and timestamps.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/aws/client.h"
#include "lib/aws/rds.h"
#include "lib/aws/sts.h"
#include "lib/aws/xml.h"
#include "lib/xnet/testing/local_server.h"
#include "lib/xnet/transport.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace tq::aws {
namespace {

// One document gathers the forms the parser must read: a declaration, a comment, a default
// namespace, entities, CDATA, an empty element and prefixed names.
TEST(Xml, ReadsWhatAwsSends) {
  auto doc = ParseXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- leading comment -->
<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleResult>
    <Credentials>
      <AccessKeyId>ASIA&amp;1</AccessKeyId>
      <SecretAccessKey><![CDATA[a<b>&c]]></SecretAccessKey>
      <SessionToken>t&#x2F;o&#107;en&lt;&gt;&quot;&apos;</SessionToken>
      <Empty/>
      <Expiration>2024-01-02T03:04:05Z</Expiration>
    </Credentials>
    <ns:Item a="1>2">x</ns:Item><ns:Item>y</ns:Item>
  </AssumeRoleResult>
</AssumeRoleResponse>
)");
  ASSERT_OK(doc);
  EXPECT_EQ(doc->name, "AssumeRoleResponse");
  // Find reaches below the direct children: Credentials is a grandchild of the root.
  const XmlElement* creds = doc->Find("Credentials");
  ASSERT_NE(creds, nullptr);
  EXPECT_EQ(creds->ChildText("AccessKeyId"), "ASIA&1");
  // Inside CDATA the "<", ">" and "&" are plain text, so nothing is decoded.
  EXPECT_EQ(creds->ChildText("SecretAccessKey"), "a<b>&c");
  // Character references work in both bases: &#x2F; is hexadecimal for "/", and &#107; is decimal
  // for "k".
  EXPECT_EQ(creds->ChildText("SessionToken"), "t/oken<>\"'");
  // ChildText gives "" for a missing element, so only Child can tell an empty element from an
  // absent one.
  EXPECT_NE(creds->Child("Empty"), nullptr);
  EXPECT_EQ(creds->ChildText("Missing"), "");
  // The "ns:" prefix is dropped, so "Item" finds both elements. The ">" inside the quoted
  // attribute must not end the first tag.
  auto items = doc->Child("AssumeRoleResult")->Children("Item");
  // Stops the test before items[1] is read from a list that is too short.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]->text, "y");
}

// `deep` is balanced and would be well formed; it is refused for its 100 levels of nesting alone,
// so an answer cannot drive the parser arbitrarily deep.
TEST(Xml, RejectsMalformedDocuments) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  // The texts cover a missing or unclosed element, a wrong end tag, an unknown entity, a reference
  // to character zero, a second root, CDATA and an attribute that never end, and names with
  // nothing after the colon.
  for (const char* text : {"", "plain text", "<a>", "<a></b>", "<a>&bogus;</a>", "<a>&#0;</a>", "<a></a><b></b>",
                           "<a><![CDATA[x</a>", "<a x=\"></a>", "<: F<c@/>", "<a:>x</a:>", "<a><b:/></a>"}) {
    SCOPED_TRACE(text);
    EXPECT_ERROR(ParseXml(text), "malformed XML answer");
  }
  EXPECT_ERROR(ParseXml(deep), "malformed XML answer");
}

// ErrorText always has something to say: code and message where the body gives them, then the
// status text, and "HTTP status 500" when even that is empty.
TEST(ErrorAnswers, BecomeCodeAndMessage) {
  struct Case {
    std::string name;
    xnet::HttpResponse response;
    std::string text;
  };
  // Headers default to none; only the case about the error-type header passes them.
  auto answer = [](int status, std::string statusText, std::string body, xnet::Headers headers = {}) {
    xnet::HttpResponse r;
    r.status = status;
    r.statusText = std::move(statusText);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  };
  // A qualified type keeps what follows the "#", so "com.amazonaws.ssm#ParameterNotFound" becomes
  // "ParameterNotFound". The header's code is cut at its first colon and beats the "Other" in the
  // body, while the message still comes from the body.
  const Case cases[] = {
      {"JSON with a qualified type",
       answer(400, "400 Bad Request",
              R"({"__type":"com.amazonaws.ssm#ParameterNotFound","message":"Parameter /x not found."})"),
       "ParameterNotFound: Parameter /x not found."},
      {"JSON with Message", answer(400, "400 Bad Request", R"({"__type":"ValidationException","Message":"bad path"})"),
       "ValidationException: bad path"},
      {"code in the header wins, with its suffix cut",
       answer(400, "400 Bad Request", R"({"__type":"Other","message":"m"})",
              {{"x-amzn-ErrorType", "AccessDeniedException:http://internal.amazon.com/"}}),
       "AccessDeniedException: m"},
      {"query-protocol XML",
       answer(403, "403 Forbidden",
              "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>Not authorized to perform "
              "sts:AssumeRoleWithWebIdentity</Message></Error><RequestId>1</RequestId></ErrorResponse>"),
       "AccessDenied: Not authorized to perform sts:AssumeRoleWithWebIdentity"},
      {"container agent JSON", answer(401, "401 Unauthorized", R"({"code":"Unauthorized","message":"bad token"})"),
       "Unauthorized: bad token"},
      {"no body", answer(503, "503 Service Unavailable", ""), "503 Service Unavailable"},
      {"unreadable body", answer(500, "", "<html>oops"), "HTTP status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.response), c.text);
  }
}

TEST(Protocol, FormEncodingAndTimestamps) {
  // A space must become %20, not "+", and a "+" in a token must become %2B, or a form decoder
  // would read it as a space. The dot stays as it is.
  EXPECT_EQ(FormEncode({{"Action", "AssumeRoleWithWebIdentity"},
                        {"RoleArn", "arn:aws:iam::1:role/r x"},
                        {"WebIdentityToken", "a.b+c/d="}}),
            "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr%20x&WebIdentityToken=a.b%2Bc%"
            "2Fd%3D");

  struct Case {
    std::string text;
    // Negative values are taken as the malformed mark below, so this table cannot hold a valid
    // time before 1970.
    std::int64_t unixNanos;  // -1: malformed
  } cases[] = {
      {"2024-03-05T06:07:08Z", 1709618828'000000000},
      {"2024-03-05T06:07:08.25Z", 1709618828'250000000},
      {"2024-03-05T06:07:08.123456789123Z", 1709618828'123456789},
      {"2024-03-05T08:07:08+02:00", 1709618828'000000000},
      {"2024-03-05T01:07:08-05:00", 1709618828'000000000},
      {"2024-03-05 06:07:08Z", -1},
      {"2024-03-05T06:07:08", -1},
      {"2024-03-05T06:07:08.Z", -1},
      {"24-03-05T06:07:08Z", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTimestamp(c.text);
    if (c.unixNanos < 0) {
      EXPECT_FALSE(t.has_value());
    } else {
      ASSERT_OK(t);
      // The raw count is compared, which holds only while the time point counts nanoseconds from
      // the Unix epoch.
      EXPECT_EQ(t->time_since_epoch().count(), c.unixNanos);
    }
  }
}

}  // namespace
}  // namespace tq::aws

namespace tq::aws {
namespace {

// A real local server answers while the client runs in a thread of its own, because the call
// blocks on a fake clock that this thread has to move.
TEST(Retries, ThrottlingAndServiceFailuresAreTriedAgainAFewTimes) {
  struct Case {
    std::vector<std::pair<int, std::string>> answers;  // status, error code ("" for none)
    // The requests the server must have seen, the first attempt included.
    int requests;
    // In the fifth case the fourth answer would succeed but is never reached, since the third
    // attempt is the last. A 400 is tried again when its code is "Throttling" but not for
    // "InvalidParameterValue", and a 501 is final although it is a 5xx status.
    std::string outcome;
  } cases[] = {
      {{{503, ""}, {200, ""}}, 2, "ok"},
      {{{500, "InternalFailure"}, {502, ""}, {200, ""}}, 3, "ok"},
      {{{400, "Throttling"}, {200, ""}}, 2, "ok"},
      {{{429, ""}, {200, ""}}, 2, "ok"},
      {{{503, "ServiceUnavailable"}, {503, "ServiceUnavailable"}, {503, "ServiceUnavailable"}, {200, ""}},
       3,
       "ServiceUnavailable: try later"},
      {{{400, "InvalidParameterValue"}, {200, ""}}, 1, "InvalidParameterValue: try later"},
      {{{403, "InvalidClientTokenId"}, {200, ""}}, 1, "InvalidClientTokenId: try later"},
      {{{501, ""}, {200, ""}}, 1, "501 Not Implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.answers.front().first << " " << c.answers.front().second);
    xnet::testing::LocalServer server;
    // Guards `served`, which is changed by the server's handler.
    std::mutex mu;
    size_t served = 0;
    server.Http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      // The index stops at the last answer. With two answers a surplus third request gets the
      // second one again, so it shows as a wrong count and not as an exception in the handler.
      const auto& [status, code] = c.answers.at(std::min(served++, c.answers.size() - 1));
      res.status = status;
      if (status == 200) {
        res.set_content("<DescribeDBInstancesResponse><DescribeDBInstancesResult/></DescribeDBInstancesResponse>",
                        "text/xml");
      } else if (!code.empty()) {
        // Without a code the body stays empty, which makes the client fall back on the status
        // text, as in "501 Not Implemented".
        res.set_content("<ErrorResponse><Error><Code>" + code +
                            "</Code><Message>try later</Message></Error>"
                            "</ErrorResponse>",
                        "text/xml");
      }
    });
    // One request per connection: no idle connection holds the server's
    // stop up.
    server.Http().set_keep_alive_max_count(1);
    // The handler and the keep-alive limit are set before the server starts to accept connections.
    server.Start();
    testing::FakeClock clock;
    Config config;
    config.Region = "eu-west-1";
    config.EndpointUrl = server.URL("");
    config.Credentials = NewStaticCredentials({"AKID", "secret", "", std::nullopt, "test"});
    // The configuration keeps only a pointer, so the clock is declared before the client and
    // outlives it.
    config.Clock = &clock;
    // Its own transport, whose connections end before the server does.
    config.Http = std::make_shared<xnet::Transport>();
    auto client = ServiceClient::New(config, kRDS);
    // Checked before the thread exists: leaving the test with a std::thread that is still joinable
    // would terminate the process.
    ASSERT_NE(client, nullptr);

    // Empty until the call returns. The other thread writes it, and it is read only after the
    // join.
    std::optional<core::Result<XmlElement>> answer;
    std::atomic<bool> done = false;
    // `done` is set after the answer is stored, so the loop below stops turning the clock once
    // there is nothing left to wait for.
    std::thread call([&] {
      answer = client->CallQuery("DescribeDBInstances", "2014-10-31", {});
      done = true;
    });
    // Every wait between attempts is at most the longest back-off.
    for (int turns = 0; !done && turns < 400; ++turns) {
      // The clock moves only when a timer is waiting. An advance made before the back-off begins
      // would not count towards it, and the client would go on waiting.
      if (clock.AwaitTimers(1, std::chrono::milliseconds(10))) clock.Advance(kMaxRetryBackoff);
    }
    call.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer ? std::string("ok") : answer->error().Message(), c.outcome);
    // The count catches both a retry that should not have happened and one that is missing.
    EXPECT_EQ(served, static_cast<size_t>(c.requests));
  }
}

// The ceiling doubles with each attempt: 2 s after the first and 4 s after the second, so attempt
// 2 with 0.25 waits 1 s. It stops at kMaxRetryBackoff, and attempt 60 checks that the doubling
// does not overflow. A random value of 7.0 counts as 1.0.
TEST(Retries, TheWaitIsARandomPartOfAnExponentialCeiling) {
  using std::chrono::milliseconds;
  struct Case {
    int attempt;
    double random;
    core::Duration want;
  } cases[] = {
      {1, 1.0, std::chrono::seconds(2)}, {1, 0.5, std::chrono::seconds(1)}, {2, 0.25, std::chrono::seconds(1)},
      {2, 0.0, core::Duration::zero()},  {5, 1.0, kMaxRetryBackoff},        {60, 1.0, kMaxRetryBackoff},
      {1, 7.0, std::chrono::seconds(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryDelay(c.attempt, c.random), c.want) << c.attempt << " " << c.random;
}

}  // namespace
}  // namespace tq::aws

namespace tq::aws {
namespace {

// What RDS answers is outside input: every malformed, truncated or odd
// answer is an error or a record with empty fields, never more.
TEST(RdsAnswers, MalformedTruncatedAndOdd) {
  // Puts the given text inside the response and result elements, so a case shows only the part it
  // is about.
  auto wrap = [](const std::string& instances) {
    return "<DescribeDBInstancesResponse "
           "xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"><DescribeDBInstancesResult>" +
           instances + "</DescribeDBInstancesResult></DescribeDBInstancesResponse>";
  };
  // Runs the two steps a real answer goes through, parsing and then reading, and gives either the
  // first error or one line of text to compare.
  auto describe = [](const std::string& xml) -> std::string {
    auto root = ParseXml(xml);
    if (!root) return "error: " + root.error().Message();
    auto out = ReadDescribeDBInstances(*root);
    if (!out) return "error: " + out.error().Message();
    std::string text = "marker=" + out->Marker;
    for (const auto& db : out->DBInstances) {
      // Empty fields still leave their spaces, which is why the record with only an engine prints
      // two blanks before "oracle-ee" and two after it.
      text += fmt::format(" [{} {} {} {} az={} port={} endpoint={}]", db.DBInstanceIdentifier, db.DBInstanceStatus,
                          db.Engine, db.EngineVersion, db.MultiAZ, db.DbInstancePort,
                          db.Endpoint ? fmt::format("{}:{}", db.Endpoint->Address, db.Endpoint->Port) : "none");
    }
    return text;
  };
  // The port appears only inside Endpoint, so this record reads as port=0 with 3306 in the
  // endpoint; the two are never merged.
  const std::string whole =
      "<DBInstance><DBInstanceIdentifier>shop</DBInstanceIdentifier><DBInstanceStatus>available</DBInstanceStatus>"
      "<Engine>mysql</Engine><EngineVersion>8.0.35</EngineVersion><MultiAZ>true</MultiAZ>"
      "<Endpoint><Address>shop.example</Address><Port>3306</Port></Endpoint></DBInstance>";
  // The bad numbers fail for different reasons: "3306x" has text left over, while 99999999999 does
  // not fit an int. The answer cut at 180 characters leaves elements open and fails in the parser,
  // before any field is read.
  struct Case {
    std::string xml, want;
  } cases[] = {
      {wrap("<DBInstances>" + whole + "</DBInstances><Marker>m1</Marker>"),
       "marker=m1 [shop available mysql 8.0.35 az=true port=0 endpoint=shop.example:3306]"},
      {wrap("<DBInstances/>"), "marker="},
      {wrap(""), "marker="},
      {wrap("<DBInstances><DBInstance><Engine>oracle-ee</Engine></DBInstance></DBInstances>"),
       "marker= [  oracle-ee  az=false port=0 endpoint=none]"},
      {wrap("<DBInstances><DBInstance><Endpoint><Address>a</Address></Endpoint></DBInstance></DBInstances>"),
       "marker= [    az=false port=0 endpoint=a:0]"},
      {wrap("<DBInstances><DBInstance><MultiAZ>maybe</MultiAZ></DBInstance></DBInstances>"),
       "error: DescribeDBInstances: malformed answer"},
      {wrap("<DBInstances><DBInstance><DbInstancePort>3306x</DbInstancePort></DBInstance></DBInstances>"),
       "error: DescribeDBInstances: malformed answer"},
      {wrap("<DBInstances><DBInstance><Endpoint><Port>99999999999</Port></Endpoint></DBInstance></DBInstances>"),
       "error: DescribeDBInstances: malformed answer"},
      {"<DescribeDBClustersResponse/>", "error: DescribeDBInstances: malformed answer"},
      {wrap("<DBInstances>" + whole).substr(0, 180), "error: malformed XML answer"},
      {"", "error: malformed XML answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(describe(c.xml), c.want);
  }
  // Clusters are read the same way.
  auto clusters = ParseXml(
      "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster><DBClusterIdentifier>orders"
      "</DBClusterIdentifier><Port>x</Port></DBCluster></DBClusters></DescribeDBClustersResult>"
      "</DescribeDBClustersResponse>");
  // Shows that the document itself is well formed, so the error below can only come from the port
  // "x".
  ASSERT_OK(clusters);
  EXPECT_ERROR(ReadDescribeDBClusters(*clusters), "DescribeDBClusters: malformed answer");
}

}  // namespace
}  // namespace tq::aws

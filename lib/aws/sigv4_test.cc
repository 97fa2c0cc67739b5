// Signatures against values computed outside this code: AWS's published
// examples (get-vanilla, IAM ListUsers) and cases worked out by hand with
// Python's hmac and hashlib, pasted here.

#include "lib/aws/sigv4.h"

#include <gtest/gtest.h>

#include <mutex>

#include "lib/aws/client.h"
#include "lib/core/text.h"
#include "lib/xnet/testing/local_server.h"
#include "lib/xnet/transport.h"
#include "testing/matchers.h"

namespace tq::aws {
namespace {

using namespace std::chrono_literals;

// Used by all the tests here; the expected signatures and the derived key below hold only for this
// value.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

core::TimePoint at(std::int64_t unixSeconds) { return core::TimePoint(std::chrono::seconds(unixSeconds)); }

// Runs SignRequest over a table and compares the canonical request as well as the signature. When
// both differ, the fault lies in how the request was put into canonical form; when only the
// signature differs, look at the string to sign, the key derivation or the MAC.
TEST(SigV4, KnownSignatures) {
  struct Case {
    std::string name;
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Credentials credentials;
    std::string region, service;
    core::TimePoint when;
    std::string canonicalRequest;
    std::string signature;
  };
  // Expected last line of the canonical request in the cases that send no body.
  const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const Case cases[] = {
      {"published get-vanilla",
       "GET",
       "https://example.amazonaws.com/",
       {},
       "",
       {"AKIDEXAMPLE", kSecret, "", std::nullopt, ""},
       "us-east-1",
       "service",
       at(1440938160),  // 2015-08-30T12:36:00Z
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + emptyHash,
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"published IAM ListUsers",
       "GET",
       "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "",
       {"AKIDEXAMPLE", kSecret, "", std::nullopt, ""},
       "us-east-1",
       "iam",
       at(1440938160),
       "GET\n/\nAction=ListUsers&Version=2010-05-08\ncontent-type:application/x-www-form-urlencoded; charset=utf-8\n"
       "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n" +
           emptyHash,
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"JSON POST with a session token and a port",
       "POST",
       "http://127.0.0.1:4566/",
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
       R"({"Path":"/prod/warden/","Recursive":false,"WithDecryption":true})",
       {"ASIAEXAMPLE", kSecret, "FQoGZXIvYXdzEXAMPLE//token==", std::nullopt, ""},
       "eu-west-1",
       "ssm",
       at(1709618828),  // 2024-03-05T06:07:08Z
       "POST\n/\n\ncontent-type:application/x-amz-json-1.1\nhost:127.0.0.1:4566\nx-amz-date:20240305T060708Z\n"
       "x-amz-security-token:FQoGZXIvYXdzEXAMPLE//token==\nx-amz-target:AmazonSSM.GetParametersByPath\n\n"
       "content-type;host;x-amz-date;x-amz-security-token;x-amz-target\n"
       "307fb8e09277c08ce128795f9dd139c2603eafd9dc8cfda9abdd1a061c1618e6",
       "fb86c77c5b355f2883859d954d70b1c43b5f1c08fdf62af13dd1445afe3ea81f"},
      {"query sorted and re-encoded, path encoded twice, blanks folded, user agent not signed",
       "GET",
       "https://rds.us-east-1.amazonaws.com/a%20b/c?b=a%2Fb&Z=1&a=x%20y&a=1&c=%7E&empty",
       {{"X-Custom", "  a    b  "}, {"User-Agent", "tq-warden/1.0"}},
       "",
       {"AKIDEXAMPLE", kSecret, "", std::nullopt, ""},
       "us-east-1",
       "rds",
       at(946684799),  // 1999-12-31T23:59:59Z
       "GET\n/a%2520b/c\nZ=1&a=1&a=x%20y&b=a%2Fb&c=~&empty=\nhost:rds.us-east-1.amazonaws.com\n"
       "x-amz-date:19991231T235959Z\nx-custom:a b\n\nhost;x-amz-date;x-custom\n" +
           emptyHash,
       "ef64cd14f512b54b7dd491949b40cacfb336877c026f0ef760d0d543e1859e09"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failure messages, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    xnet::HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    for (const auto& [k, v] : c.headers) request.headers.emplace(k, v);
    // SignRequest looks at hasBody before it hashes the body, so both fields have to be set
    // together.
    request.hasBody = !c.body.empty();
    request.body = c.body;
    auto sig = SignRequest(request, c.credentials, c.region, c.service, c.when);
    // Has to hold before `sig` is dereferenced below.
    ASSERT_OK(sig);
    EXPECT_EQ(sig->canonicalRequest, c.canonicalRequest);
    EXPECT_EQ(sig->signature, c.signature);
    // Rebuilt from the case's own fields instead of taken from the result, for example
    // "20150830/us-east-1/service/aws4_request" for the first case.
    std::string scope = AmzDate(c.when).substr(0, 8) + "/" + c.region + "/" + c.service + "/aws4_request";
    std::string auth = request.headers.find("Authorization")->second;
    // Only the start and the end of the header are compared; the signed header list between them
    // is already covered by the canonical request.
    EXPECT_TRUE(
        auth.starts_with("AWS4-HMAC-SHA256 Credential=" + c.credentials.AccessKeyId + "/" + scope + ", SignedHeaders="))
        << auth;
    EXPECT_TRUE(auth.ends_with(", Signature=" + c.signature)) << auth;
    EXPECT_EQ(request.headers.find("X-Amz-Date")->second, AmzDate(c.when));
    // The token header must be there exactly when the credentials carry a token; an empty one
    // would be signed and sent as well.
    EXPECT_EQ(request.headers.count("X-Amz-Security-Token"), c.credentials.SessionToken.empty() ? 0u : 1u);
  }
}

// Checks the building blocks on their own, so that a failure in the table above can be narrowed
// down to a helper or to the way SignRequest combines them.
TEST(SigV4, SigningKeyAndEncoding) {
  // Derived with Python's hmac for the JSON POST case above.
  EXPECT_EQ(core::HexEncode(SigningKey(kSecret, "20240305", "eu-west-1", "ssm")),
            "eeb2d40b02668d598d507476490b5c90e6d9c53ea551e94d11e5d91312ecdb4f");
  // Covers the edge cases of the encoding: "~" stays, "/" is encoded without keepSlash, a literal
  // "%" becomes "%25", and "é" is two bytes in UTF-8 and so gives two escapes.
  EXPECT_EQ(UriEncode("a b/c~d=e+f%é", false), "a%20b%2Fc~d%3De%2Bf%25%C3%A9");
  EXPECT_EQ(UriEncode("/a b/c", true), "/a%20b/c");
  EXPECT_EQ(AmzDate(at(0)), "19700101T000000Z");
}

// Signs one request twice, 72 seconds apart, first with session credentials and then with
// long-term ones, as happens when a request is sent again after the credentials changed. The
// second run must leave nothing of the first behind.
TEST(SigV4, ReSigningReplacesTheOldHeaders) {
  xnet::HttpRequest request;
  request.url = "https://ssm.eu-west-1.amazonaws.com/";
  Credentials session{"ASIA1", kSecret, "token-1", std::nullopt, ""};
  ASSERT_OK(SignRequest(request, session, "eu-west-1", "ssm", at(1709618828)));
  Credentials longTerm{"AKIA2", kSecret, "", std::nullopt, ""};
  auto second = SignRequest(request, longTerm, "eu-west-1", "ssm", at(1709618900));
  ASSERT_OK(second);
  EXPECT_EQ(request.headers.count("Authorization"), 1u);
  EXPECT_EQ(request.headers.count("X-Amz-Date"), 1u);
  // The second credentials have no token, so the one from the first signing must be gone and not
  // merely left unsigned.
  EXPECT_EQ(request.headers.count("X-Amz-Security-Token"), 0u);
  // The old Authorization header was still on the request when the second signing began; it must
  // not enter the text being signed.
  EXPECT_EQ(second->canonicalRequest.find("authorization"), std::string::npos);
}

// What the transport puts on the wire is what was signed: the server side
// rebuilds the canonical request from the headers it received.
TEST(SigV4, SignedHeadersArriveUnchanged) {
  // Filled by the request handler and read by the test body, hence the mutex. It is declared
  // before the server, so it outlives the handler that refers to it.
  struct Received {
    std::mutex mu;
    std::string method, path, body, authorization;
    std::map<std::string, std::string> headers;
  } received;
  xnet::testing::LocalServer server;
  server.Http().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(received.mu);
    received.method = req.method;
    received.path = req.path;
    received.body = req.body;
    for (const auto& [k, v] : req.headers) {
      std::string key = k;
      // The names in SignedHeaders are lower case, so the received names are lowered to make the
      // lookups below match. The cast to unsigned char is needed because tolower is undefined for
      // negative values.
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      received.headers[key] = v;
    }
    res.set_content(R"({"Parameters":[]})", "application/x-amz-json-1.1");
  });
  // The route is registered before this, so the handler is in place for the first request.
  server.Start();

  {
    // The program's transport, but closed before the server stops: an idle
    // kept-alive connection would hold the server's shut-down for its
    // keep-alive time.
    Config config;
    config.Http = std::make_shared<xnet::Transport>();
    config.Region = "eu-west-1";
    // The token holds "/", "+" and "=", characters that would show up changed if a header value
    // were percent-encoded on the way.
    config.Credentials = NewStaticCredentials({"ASIAWIRE", kSecret, "session/token+value=", std::nullopt, "test"});
    auto client = ServiceClient::New(config, kSSM, {server.URL("/"), 5s});
    ASSERT_NE(client, nullptr);
    ASSERT_OK(client->CallJson("AmazonSSM.GetParametersByPath", {{"Path", "/x/"}}));
  }

  std::lock_guard lock(received.mu);
  const std::string auth = received.headers["authorization"];
  // Cuts one "name=value" item out of the Authorization header, up to the next comma. Signature
  // comes last and has no comma after it: find then returns npos, the length becomes far too
  // large, and substr stops at the end of the text.
  auto field = [&](const std::string& name) {
    size_t start = auth.find(name + "=") + name.size() + 1;
    return auth.substr(start, auth.find(',', start) - start);
  };
  std::string canonicalHeaders;
  // Follows the order of the signed list but takes the values from the wire, so a header that was
  // dropped or altered in transit fails here or at the signature comparison.
  for (const auto& name : core::Split(field("SignedHeaders"), ';')) {
    ASSERT_TRUE(received.headers.contains(name)) << name;
    canonicalHeaders += name + ":" + received.headers[name] + "\n";
  }
  // The two newlines after the path enclose the empty query line. The path can be used as received
  // because "/" is the same before and after encoding.
  std::string canonical = received.method + "\n" + received.path + "\n\n" + canonicalHeaders + "\n" +
                          field("SignedHeaders") + "\n" + HexSha256(received.body);
  // Read from the received header, since the test does not choose the signing time; its first
  // eight characters are the day for the scope and the key.
  std::string date = received.headers["x-amz-date"];
  std::string stringToSign =
      "AWS4-HMAC-SHA256\n" + date + "\n" + date.substr(0, 8) + "/eu-west-1/ssm/aws4_request\n" + HexSha256(canonical);
  // The key and MAC helpers are the program's own, checked against outside values in the tests
  // above; what this adds is that the received request matches the signed one.
  EXPECT_EQ(field("Signature"),
            core::HexEncode(HmacSha256(SigningKey(kSecret, date.substr(0, 8), "eu-west-1", "ssm"), stringToSign)));
  EXPECT_EQ(received.headers["x-amz-security-token"], "session/token+value=");
  EXPECT_EQ(received.headers["x-amz-target"], "AmazonSSM.GetParametersByPath");
}

}  // namespace
}  // namespace tq::aws

#include "lib/apiclient/client.h"

#include <zlib.h>

#include <deque>

#include <gtest/gtest.h>

#include "lib/core/json_scan.h"
#include "testing/matchers.h"

namespace tq::apiclient {
namespace {

using nlohmann::json;

std::string gunzip(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Records every request and answers from a script.
class FakeHttp final : public xnet::HttpClient {
 public:
  std::vector<xnet::HttpRequest> requests;
  std::deque<core::Result<xnet::HttpResponse>> answers;

  core::Result<xnet::HttpResponse> Do(const xnet::HttpRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return reply(200, "OK", "", 0);
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  static xnet::HttpResponse reply(int status, std::string text, std::string body, std::int64_t length) {
    xnet::HttpResponse r;
    r.status = status;
    r.statusText = std::to_string(status) + " " + text;
    r.body = std::move(body);
    r.contentLength = length;
    return r;
  }
  void Answer(int status, std::string text, std::string body, std::int64_t length = -1) {
    answers.push_back(reply(status, std::move(text), std::move(body), length));
  }
};

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  Client client{"https://api.example.test/api", "tok3n", http};
  std::vector<std::string> warnings;
  void SetUp() override {
    client.SetLogger([this](const std::string& w) { warnings.push_back(w); });
  }
  const xnet::HttpRequest& last() const { return http->requests.back(); }
  std::string header(const std::string& name) const {
    auto it = last().headers.find(name);
    return it == last().headers.end() ? "<none>" : it->second;
  }
};

TEST_F(ClientTest, EndpointsMethodsPathsAndBodies) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* url;
    const char* body;  // uncompressed; nullptr: no body
  } cases[] = {
      {"agents list", [&] { client.Agents().List(7, ""); }, "GET", "https://api.example.test/api/v2/hosts/7/agents",
       nullptr},
      {"agents list bin set", [&] { client.Agents().List(7, "static"); }, "GET",
       "https://api.example.test/api/v2/hosts/7/agents?binSet=static", nullptr},
      {"get config", [&] { client.Agents().GetConfig(7, "tq-warden"); }, "GET",
       "https://api.example.test/api/v2/hosts/7/agents/tq-warden/config", "{}"},
      {"current config", [&] { client.Agents().GetCurrentConfig(7, "tq-aggregator"); }, "GET",
       "https://api.example.test/api/v2/hosts/7/agents/tq-aggregator/config/current", "{}"},
      {"commands", [&] { client.Agents().ListCommands(7, "tq-warden"); }, "GET",
       "https://api.example.test/api/v2/hosts/7/agents/tq-warden/commands", nullptr},
      {"update command",
       [&] {
         client.Agents().UpdateCommand(7, "tq-warden", {42, "shutdown", ""});
       },
       "PUT", "https://api.example.test/api/v2/hosts/7/agents/tq-warden/commands/42",
       R"({"command":"shutdown","id":42,"result":""})"},
      {"send log", [&] { client.Agents().SendLog(7, "tq-warden", 9, "line\n"); }, "POST",
       "https://api.example.test/api/v2/hosts/7/agents/tq-warden/log?id=9", "line\n"},
      {"profile", [&] { client.Agents().SendProfile(7, "tq-warden", "cpu", "abcd"); }, "POST",
       "https://api.example.test/api/v2/hosts/7/agents/tq-warden/profiles/cpu", R"("YWJjZA==")"},
      {"delete host", [&] { client.Hosts().Delete(7); }, "DELETE", "https://api.example.test/api/v2/hosts/7", nullptr},
      {"host config", [&] { client.Hosts().GetConfig(7); }, "GET", "https://api.example.test/api/v2/hosts/7/config",
       nullptr},
      {"hosts list",
       [&] {
         client.Hosts().List({{{"uuid", "a b"}}, {{"parent", std::uint64_t{3}}, {"uuid", "c"}}});
       },
       "GET", "https://api.example.test/api/v2/hosts?parent=3&uuid=c", "{}"},
      {"modify",
       [&] {
         client.Hosts().ModifyProperties(7, {"", "linux", ""});
       },
       "PUT", "https://api.example.test/api/v2/hosts/7", R"({"os":"linux"})"},
      {"register",
       [&] {
         client.Hosts().RegisterMultiple({0, std::vector<HostAgents>{}});
       },
       "PUT", "https://api.example.test/api/v2/hosts?multi=true", R"({"data":[]})"},
      {"ping", [&] { client.Ping().Ping(); }, "HEAD", "https://api.example.test/api/v2/ping", nullptr},
      {"auth ping", [&] { client.Ping().AuthPing(); }, "HEAD", "https://api.example.test/api/v2/ping?auth=1", nullptr},
      {"tokens", [&] { client.Tokens().GetHostID(); }, "GET", "https://api.example.test/api/v2/installtokens", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(last().method, c.method);
    EXPECT_EQ(last().url, c.url);
    EXPECT_EQ(header("Content-Type"), std::string(c.name) == "send log" ? "text/plain" : "application/json");
    EXPECT_EQ(header("Authorization"), "Bearer tok3n");
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(header("Pragma"), "no-cache");
    EXPECT_EQ(header("User-Agent"), "tq-api-client/2.0");
    // A small gzip answer may expand without end: every call bounds it.
    EXPECT_EQ(last().maxBodySize, std::optional<std::size_t>(32u << 20));
    if (c.body) {
      EXPECT_TRUE(last().hasBody);
      EXPECT_EQ(header("Content-Encoding"), "gzip");
      EXPECT_EQ(gunzip(last().body), c.body);
    } else {
      EXPECT_FALSE(last().hasBody);
      EXPECT_EQ(header("Content-Encoding"), "<none>");
    }
  }
}

TEST_F(ClientTest, StatusAndDecodingRules) {
  http->Answer(204, "No Content", "");
  auto ping = client.Ping().Ping();
  EXPECT_ERROR(ping.result, "HTTP Status Code: 204 No Content");
  ASSERT_TRUE(ping.response);
  EXPECT_EQ(ping.response->StatusCode, 204);

  http->Answer(404, "Not Found", "", 0);
  EXPECT_ERROR(client.Hosts().Delete(3).result, "HTTP Status Code: 404 Not Found [sending 0 bytes]");
  // The ping at start-up: a 404 there is most often an api-uri without
  // the API's path, and says where it went.
  http->Answer(404, "Not Found", "", 0);
  EXPECT_ERROR(client.Ping().Ping().result,
               "HTTP Status Code: 404 Not Found (from https://api.example.test/api/v2/ping: does api-uri name the API, "
               "ending in /api?)");

  http->Answer(500, "Internal Server Error", "oops", 4);
  auto failed = client.Events().Create(*std::make_unique<Event>());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.result.error().Message().rfind("HTTP Status Code: 500 Internal Server Error [sending ", 0), 0u);

  http->Answer(200, "OK", "", -1);
  auto empty = client.Hosts().Create(Host{});
  ASSERT_OK(empty.result);
  EXPECT_EQ(empty.result->ID, 0u);

  http->Answer(200, "OK", "{\"id\": 12}{trailing", -1);
  auto created = client.Hosts().Create(Host{});
  ASSERT_OK(created.result);
  EXPECT_EQ(created.result->ID, 12u);

  http->Answer(200, "OK", "not json", 8);
  EXPECT_FALSE(client.Hosts().Create(Host{}).ok());

  http->Answer(302, "Found", "");
  auto redirected = client.Agents().List(1, "");
  ASSERT_FALSE(redirected.ok());
  EXPECT_TRUE(redirected.result.error().Message().ends_with("api-client does not follow HTTP redirects"));
  EXPECT_EQ(redirected.response->StatusCode, 302);

  http->answers.push_back(core::Fail("connection refused"));
  auto down = client.Ping().Ping();
  EXPECT_ERROR(down.result, "connection refused");
  EXPECT_FALSE(down.response);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ClientTest, DeeplyNestedAnswersFailBeforeRecordsAreBuilt) {
  // A host list whose tags nest `levels` deep in all: copying 200 000 levels
  // into the records overflowed the stack and took the daemon down.
  auto hostsNested = [](int levels) {
    const int tags = levels - 3;  // {"data":[{ ... }]} holds the tags
    return R"({"data":[{"id":1,"tags":)" + std::string(tags, '[') + std::string(tags, ']') + "}]}";
  };
  struct Case {
    const char* name;
    int levels;
    const char* err;  // nullptr: decoded
  } cases[] = {
      {"hostile", 200000, "invalid API response: nested deeper than 512 levels"},
      {"one too deep", core::kMaxJSONDepth + 1, "invalid API response: nested deeper than 512 levels"},
      {"at the limit", core::kMaxJSONDepth, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http->Answer(200, "OK", hostsNested(c.levels));
    auto listed = client.Hosts().List({});
    if (c.err) {
      EXPECT_ERROR(listed.result, c.err);
      ASSERT_TRUE(listed.response);
      EXPECT_EQ(listed.response->StatusCode, 200);
    } else {
      ASSERT_OK(listed.result);
      ASSERT_EQ(listed.result->size(), 1u);
      EXPECT_EQ((*listed.result)[0].ID, 1u);
    }
  }
  // An error status stays the error.
  http->Answer(500, "Internal Server Error", hostsNested(200000));
  auto failed = client.Hosts().List({});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.result.error().Message().rfind("HTTP Status Code: 500 Internal Server Error [sending ", 0), 0u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedCleanedAndCut) {
  http->Answer(200, "OK", "line one\nline two\t" + std::string(60, 'x'), 78);
  EXPECT_OK(client.Agents().CheckIn(5, "tq-warden", AgentStatus{}).result);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "POST /hosts/5/agents/tq-warden/checkin unexpected payload[78] \"line one.line two." +
                             std::string(32, 'x') + "\"");
  http->Answer(200, "OK", "{}", 2);
  EXPECT_OK(client.Agents().ReportConfig(5, "tq-warden", ConfigData{}).result);
  EXPECT_EQ(warnings.size(), 1u) << "a decoded answer is no surprise";
}

TEST_F(ClientTest, ReportConfigMasksSecrets) {
  ConfigData config;
  config.Elems = {
      {"secret-password", {"hunter2", "cmdline", false}},
      {"secret-empty", {"", "", false}},
      {"secret", {"visible", "", false}},
      {"api-token", {"0123456789abcdef0123456789abcdef", "environ", true}},
      {"log-level", {"4", "", false}},
      {"secret-absent", {std::nullopt, "", false}},
      {"proxy-uri", {"http://joe:S3cretPass@proxy.example:3128", "cmdline", false}},
  };
  ASSERT_OK(client.Agents().ReportConfig(1, "tq-warden", config).result);
  EXPECT_EQ(last().url, "https://api.example.test/api/v2/hosts/1/agents/tq-warden/config/current?version=1");
  auto sent = json::parse(gunzip(last().body))["Elems"];
  EXPECT_EQ(sent["secret-password"]["value"], "secret");
  EXPECT_EQ(sent["secret-empty"]["value"], "");
  EXPECT_EQ(sent["secret"]["value"], "visible");
  EXPECT_EQ(sent["api-token"]["value"], "secret");
  EXPECT_EQ(sent["api-token"]["sensitive"], true);
  EXPECT_EQ(sent["log-level"], json::parse(R"({"value":"4"})"));
  EXPECT_TRUE(sent["secret-absent"]["value"].is_null());
  // A URI's password, in any option, is masked the way usage texts show it.
  EXPECT_EQ(sent["proxy-uri"]["value"], "http://joe:xxxxx@proxy.example:3128");
  EXPECT_EQ(*config.Elems["secret-password"].Value, "hunter2") << "the caller's record is untouched";
}

TEST_F(ClientTest, TheRedirectErrorMasksAPasswordInTheAPIURI) {
  Client withUser{"https://apiuser:S3cretPass@api.example.test/api", "tok3n", http};
  http->Answer(302, "Found", "");
  EXPECT_ERROR(withUser.Hosts().Delete(7).result,
               "DELETE \"https://apiuser:xxxxx@api.example.test/api/v2/hosts/7\": api-client does not follow HTTP "
               "redirects");
  EXPECT_EQ(last().url, "https://apiuser:S3cretPass@api.example.test/api/v2/hosts/7") << "the request is unchanged";
}

TEST_F(ClientTest, InstallTokenValidation) {
  struct Case {
    const char* body;
    const char* err;
  } cases[] = {
      {R"({"id":0,"hash":"","env":1})", "invalid API response: blank Hash"},
      {R"({"id":5,"hash":"tok3n","env":1})", "invalid API response: expected ID=0 for invariant token"},
      {R"({"id":5,"hash":"other","env":0})", "invalid API response: expected Env>0"},
      {R"({"id":0,"hash":"tok3n","env":2})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http->Answer(200, "OK", c.body);
    auto got = client.Tokens().GetHostID();
    if (c.err) EXPECT_ERROR(got.result, c.err);
    else EXPECT_OK(got.result);
    EXPECT_TRUE(got.response);
  }
}

TEST_F(ClientTest, EventsGetTheSystemGroupAndADigestString) {
  Event e;
  e.Digest = 12;
  e.Type = "Agent Startup";
  ASSERT_OK(client.Events().Create(e).result);
  EXPECT_EQ(e.Group, "system");
  auto sent = json::parse(gunzip(last().body));
  EXPECT_EQ(sent["digest"], "12");
  EXPECT_EQ(sent["group"], "system");
  for (const char* omitted : {"category", "action", "alert", "internal", "resolved"})
    EXPECT_FALSE(sent.contains(omitted)) << omitted;
}

TEST(Records, ADigestIsReadFromDecimalTextOrANumber) {
  struct Case {
    const char* digest;                 // the JSON value
    std::optional<std::uint64_t> want;  // none: JSON's error
  } cases[] = {
      {R"("12")", 12},
      {"12", 12},
      {R"("18446744073709551615")", 18446744073709551615u},
      {R"("18446744073709551616")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("-1")", std::nullopt},
      {R"("+1")", std::nullopt},
      {R"(" 12")", std::nullopt},
      {R"("12abc")", std::nullopt},
      {R"("0x1f")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    const json j = json::parse(std::string(R"({"digest":)") + c.digest + "}");
    if (c.want) {
      EXPECT_EQ(j.get<Event>().Digest, *c.want);
    } else {
      EXPECT_THROW((void)j.get<Event>(), json::exception);
    }
  }
}

TEST(Records, ANumberFieldTakesOnlyAWholeNumberWithinItsRange) {
  auto hostID = [](const json& j) { return std::to_string(j.get<Host>().ID); };
  auto status = [](const json& j) { return std::to_string(j.get<Host>().Status); };
  auto env = [](const json& j) { return std::to_string(j.get<HostID>().Env); };
  auto expires = [](const json& j) { return std::to_string(j.get<AgentList>().Expires); };
  auto nested = [](const json& j) { return std::to_string(j.get<CommandContainer>().Data->at(0).Id); };
  struct Case {
    const char* answer;
    std::function<std::string(const json&)> read;
    const char* want;  // nullptr: JSON's error
  } cases[] = {
      {R"({"id":7})", hostID, "7"},
      {R"({"id":18446744073709551615})", hostID, "18446744073709551615"},
      {R"({"id":1e300})", hostID, nullptr},
      {R"({"id":1.5})", hostID, nullptr},
      {R"({"id":7.0})", hostID, nullptr},
      {R"({"id":-1})", hostID, nullptr},
      {R"({"id":"7"})", hostID, nullptr},
      {R"({"status":-3})", status, "-3"},
      {R"({"status":9223372036854775808})", status, nullptr},
      {R"({"status":-1e300})", status, nullptr},
      {R"({"env":4294967295})", env, "4294967295"},
      {R"({"env":4294967296})", env, nullptr},
      {R"({"expires":30})", expires, "30"},
      {R"({"expires":1e19})", expires, nullptr},
      {R"({"data":[{"id":12}]})", nested, "12"},
      {R"({"data":[{"id":-12}]})", nested, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const json j = json::parse(c.answer);
    if (c.want) {
      EXPECT_EQ(c.read(j), c.want);
    } else {
      EXPECT_THROW((void)c.read(j), json::exception);
    }
  }
}

TEST(Records, NullAndEmptyListsAndOmittedFields) {
  Host h;
  json j = h;
  EXPECT_TRUE(j["bindings"].is_null());
  EXPECT_TRUE(j["tags"].is_null());
  EXPECT_FALSE(j.contains("displayName"));
  EXPECT_FALSE(j.contains("options"));
  h.Bindings = std::vector<std::string>{};
  h.Options = {{"binding", "127.0.0.1:3306"}};
  h.DisplayName = "";
  j = h;
  EXPECT_EQ(j["bindings"], json::array());
  EXPECT_EQ(j["options"]["binding"], "127.0.0.1:3306");
  EXPECT_EQ(j["displayName"], "");
  EXPECT_EQ(j.get<Host>(), h);

  auto agents =
      json::parse(R"({"data":[{"agent":"tq-aggregator","running":true,"unknown":1}],"expires":30})").get<AgentList>();
  ASSERT_TRUE(agents.Data);
  EXPECT_EQ((*agents.Data)[0].Agent, "tq-aggregator");
  EXPECT_TRUE((*agents.Data)[0].Running);
  EXPECT_EQ(agents.Expires, 30);
  EXPECT_EQ(json(HostAgentsRequest{}).dump(), R"({"data":null})");
  EXPECT_EQ(json(AgentStatus{1, "1.0.0", 2, "ab", 3, std::vector<AgentTaskStatus>{}}).dump(),
            R"({"pid":1,"sha":"ab","started":2,"tasks":[],"ts":3,"version":"1.0.0"})");
}

TEST(Records, HostTextNamesEveryFieldAndShowsNoSecret) {
  Host h;
  h.ID = 7;
  h.UUID = "abc";
  h.Created = 1;
  h.Name = "db1\x1b[2J";
  h.Type = "mysql";
  h.Bindings = std::vector<std::string>{"127.0.0.1:3306"};
  h.Os = "linux";
  h.Arch = "amd64";
  h.Options = {{"uri", "mysql://u:S3cret@db:3306/"}};
  h.Credentials = {{"password", "S3cret"}};
  h.Hidden = true;
  EXPECT_EQ(HostText(h),
            "{ID:7 UUID:abc Created:1 Updated:0 Deleted:0 LastSeen:0 Parent:0 Cluster:0 Name:db1\\x1b[2J "
            "DisplayName:<nil> Bindings:[127.0.0.1:3306] Type:mysql Description: Status:0 Tags:<nil> Os:linux "
            "Arch:amd64 Options:map[uri:mysql://u:xxxxx@db:3306/] Credentials:map[password:xxxxx] Discovered:0 "
            "Hidden:true IsNameUnique:false}");
}

TEST(IsUnauthorized, OnlyA401MarkedDeactivated) {
  auto response = [](int status, const char* reason) {
    ApiResponse r{status, "", {}};
    if (reason) r.Header.emplace("x-tq-status-reason", reason);
    return std::optional<ApiResponse>(r);
  };
  EXPECT_TRUE(IsUnauthorized(response(401, "deactivated")));
  EXPECT_FALSE(IsUnauthorized(response(401, "Deactivated")));
  EXPECT_FALSE(IsUnauthorized(response(401, nullptr)));
  EXPECT_FALSE(IsUnauthorized(response(403, "deactivated")));
  EXPECT_FALSE(IsUnauthorized(std::nullopt));
}

}  // namespace
}  // namespace tq::apiclient

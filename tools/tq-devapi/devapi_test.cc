/*
 * Runs the development API server on loopback ports and checks it from both sides: an API client
 * plays the agents with the token, while a plain HTTP client drives the /admin endpoints. The
 * fixture gives each of its tests a fresh server, so hosts, faults and recorded requests do not
 * carry over. Within a test the steps build on each other: the IDs, counts and queued commands
 * asserted later come from the calls before them. The log file and worker tests start servers with
 * their own options, and the last test runs the built binary to check its exit status and error
 * text.
 */
#include "tools/tq-devapi/server.h"

#include <httplib.h>
#include <time.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/apiclient/client.h"
#include "lib/core/text.h"
#include "testing/httplib_client.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq::devapi {
namespace {

// Exactly 32 letters and digits, as CheckToken demands. The binary's test derives its bad tokens
// from this one by dropping or adding a character.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Sets just the token and the number of requests kept; tests that need a log file or more workers
// change the returned copy before building a Server.
ServerOptions options(std::size_t requestsKept) {
  ServerOptions o;
  o.token = kToken;
  o.requestsKept = requestsKept;
  return o;
}

// GoogleTest builds a new fixture object for each test. The server is declared before the clients,
// so it is destroyed after them, and its destructor stops the serving thread without a TearDown.
class DevApiTest : public ::testing::Test {
 protected:
  // The default argument gives TEST_F the parameterless constructor it needs, while a derived
  // fixture can pass a smaller limit.
  explicit DevApiTest(std::size_t requestsKept = 1000) : server(options(requestsKept)) {}
  Server server;
  std::unique_ptr<apiclient::Client> client;
  std::unique_ptr<httplib::Client> admin;
  void SetUp() override {
    // Port 0 lets the system pick a free port, so parallel runs do not collide. BaseURL knows the
    // port only after Start, hence the clients are created afterwards.
    auto port = server.Start("127.0.0.1", 0);
    ASSERT_OK(port);
    auto http = std::make_shared<testing::HttplibClient>();
    client = std::make_unique<apiclient::Client>(server.BaseURL() + "/api", kToken, http);
    // Needs neither the /api prefix nor a token: the server checks the Authorization header for
    // paths under /api/ alone.
    admin = std::make_unique<httplib::Client>(server.BaseURL());
  }
  // Fetches a new dump on each call, so an assertion sees the effect of the requests made just
  // before it.
  nlohmann::json state() { return nlohmann::json::parse(admin->Get("/admin/state")->body); }
};

TEST_F(DevApiTest, HostLifecycleAndAgents) {
  // The two pings differ in the token check: the server lets the plain one through without a
  // token, so the stranger passes it below and gets 401 on the authenticated one.
  EXPECT_OK(client->Ping().Ping().result);
  EXPECT_OK(client->Ping().AuthPing().result);
  apiclient::Client stranger(server.BaseURL() + "/api", "wrong", std::make_shared<testing::HttplibClient>());
  EXPECT_OK(stranger.Ping().Ping().result);
  EXPECT_ERROR(stranger.Ping().AuthPing().result, "HTTP Status Code: 401 Unauthorized [sending 0 bytes]");

  // A filter that matches no host is a success with an empty list, not a 404.
  auto none = client->Hosts().List({{{"uuid", "abc"}}});
  ASSERT_OK(none.result);
  EXPECT_TRUE(none.result->empty());
  apiclient::Host os;
  os.UUID = "abc";
  os.Type = "os";
  os.Os = "freebsd";
  // A fresh server numbers its first created host 1000, and the calls below use that number
  // literally.
  auto created = client->Hosts().Create(os);
  ASSERT_OK(created.result);
  EXPECT_EQ(created.result->ID, 1000u);
  // The lookup by uuid still finds the host after the change, now with "linux" in place of
  // "freebsd".
  EXPECT_OK(client->Hosts().ModifyProperties(1000, {"", "linux", "amd64"}).result);
  auto found = client->Hosts().List({{{"uuid", "abc"}}});
  ASSERT_OK(found.result);
  ASSERT_EQ(found.result->size(), 1u);
  EXPECT_EQ((*found.result)[0].Os, "linux");

  apiclient::Agent aggregator;
  aggregator.Agent = "tq-aggregator";
  EXPECT_OK(client->Agents().Put(1000, {aggregator}).result);
  // Repeating the same put must leave one agent, not two. The agent then comes back with OsHost
  // 1000, which the request never set: it follows from the host in the URL.
  EXPECT_OK(client->Agents().Put(1000, {aggregator}).result);
  auto agents = client->Agents().List(1000, "");
  ASSERT_OK(agents.result);
  ASSERT_EQ(agents.result->Data->size(), 1u);
  EXPECT_EQ((*agents.result->Data)[0].OsHost, 1000u);

  // A check-in leaves one entry in the state dump, which is how a test can see that it arrived.
  EXPECT_OK(client->Agents().CheckIn(1000, "tq-warden", apiclient::AgentStatus{}).result);
  EXPECT_EQ(state()["checkins"].size(), 1u);
  // The first delete removes the host, so the second finds nothing and gets 404.
  EXPECT_OK(client->Hosts().Delete(1000).result);
  EXPECT_ERROR(client->Hosts().Delete(1000).result, "HTTP Status Code: 404 Not Found [sending 0 bytes]");
}

TEST_F(DevApiTest, RegistrationCommandsAndConfiguration) {
  apiclient::HostAgentsRequest req;
  apiclient::Host db;
  db.UUID = "db1";
  db.Type = "mysql";
  apiclient::Agent metrics;
  metrics.Agent = "tq-mysql-metrics";
  req.Parent = 7;
  req.Data = std::vector<apiclient::HostAgents>{{db, std::vector<apiclient::Agent>{metrics}}};
  // Registering is repeatable: the same request sent twice reports 200 for its host both times.
  // Parent 7 is set on the request alone, yet the returned host carries it.
  auto first = client->Hosts().RegisterMultiple(req);
  ASSERT_OK(first.result);
  EXPECT_EQ((*first.result->Results)[0].StatusCode, 200);
  auto again = client->Hosts().RegisterMultiple(req);
  EXPECT_EQ((*again.result->Results)[0].StatusCode, 200);
  EXPECT_EQ((*again.result->Data)[0].Host.Parent, 7u);

  // The command is queued before the agent is put on host 7, and no host 7 was created here. The
  // agent list must still count it as pending.
  ASSERT_EQ(admin->Post("/admin/hosts/7/agents/tq-warden/commands", "shutdown", "text/plain")->status, 201);
  auto agents = nlohmann::json::array({{{"agent", "tq-warden"}, {"isSupervisor", true}}});
  ASSERT_EQ(admin->Put("/admin/hosts/7/agents", agents.dump(), "application/json")->status, 204);
  auto listed = client->Agents().List(7, "");
  ASSERT_OK(listed.result);
  EXPECT_EQ((*listed.result->Data)[0].CommandsPending, 1);
  // The Id in the listing is what the update goes by; once the update has reported the command
  // done, the list is empty again.
  auto commands = client->Agents().ListCommands(7, "tq-warden");
  ASSERT_OK(commands.result);
  ASSERT_EQ(commands.result->size(), 1u);
  EXPECT_EQ((*commands.result)[0].Command, "shutdown");
  EXPECT_OK(client->Agents().UpdateCommand(7, "tq-warden", {(*commands.result)[0].Id, "", ""}).result);
  EXPECT_TRUE(client->Agents().ListCommands(7, "tq-warden").result->empty());

  ASSERT_EQ(admin->Put("/admin/hosts/7/agents/tq-warden/config", R"({"log-level":"6"})", "application/json")->status,
            204);
  // The agent reads back what the admin endpoint stored, with the number still a string.
  auto cfg = client->Agents().GetConfig(7, "tq-warden");
  ASSERT_OK(cfg.result);
  EXPECT_EQ((*cfg.result)["log-level"], "6");
  // Two reported elements differ in their last value: the one marked true reads back as "secret"
  // instead of the token, the one marked false reads back unchanged.
  apiclient::ConfigData report;
  report.Elems["api-token"] = {kToken, "cmdline", true};
  report.Elems["log-dir"] = {"/var/log/q", "", false};
  EXPECT_OK(client->Agents().ReportConfig(7, "tq-warden", report).result);
  auto current = client->Agents().GetCurrentConfig(7, "tq-warden");
  ASSERT_OK(current.result);
  EXPECT_EQ((*current.result)["api-token"], "secret");
  EXPECT_EQ((*current.result)["log-dir"], "/var/log/q");
}

TEST_F(DevApiTest, FaultsAndDeactivation) {
  // The path is searched for as a regular expression, so the anchors keep the fault away from
  // longer paths such as /api/v2/hosts/1000.
  auto fault = R"({"path":"^/api/v2/hosts$","method":"GET","status":503,"count":1})";
  ASSERT_EQ(admin->Put("/admin/faults", fault, "application/json")->status, 204);
  auto failed = client->Hosts().List({});
  EXPECT_ERROR(failed.result, "HTTP Status Code: 503 Service Unavailable [sending 22 bytes]");  // a gzipped {}
  EXPECT_OK(client->Hosts().List({}).result);  // the fault applied once

  // While deactivated, the server answers 401 with the reason "deactivated" even though the token
  // is right, and the client must recognise that as unauthorized.
  ASSERT_EQ(admin->Put("/admin/deactivated", "true", "text/plain")->status, 204);
  auto denied = client->Hosts().Create(apiclient::Host{});
  EXPECT_FALSE(denied.ok());
  EXPECT_TRUE(apiclient::IsUnauthorized(denied.response));
  ASSERT_EQ(admin->Put("/admin/deactivated", "false", "text/plain")->status, 204);

  // The same status from a fault without a reason: the client must not take it for a deactivated
  // account, so the status alone does not decide IsUnauthorized.
  ASSERT_EQ(admin->Put("/admin/faults", R"({"path":"/ping","status":401})", "application/json")->status, 204);
  auto plain401 = client->Ping().Ping();
  EXPECT_FALSE(plain401.ok());
  EXPECT_FALSE(apiclient::IsUnauthorized(plain401.response));
}

TEST_F(DevApiTest, BadFaultsAreRefusedAndTheOthersStay) {
  // This good fault has no count, so it lasts until deleted. It is the one that must survive the
  // refusals below.
  ASSERT_EQ(admin->Put("/admin/faults", R"({"path":"^/api/v2/hosts$","status":503})", "application/json")->status, 204);
  // Just the start of each error is compared, because the text after a regular expression error
  // comes from the standard library and differs between implementations.
  struct Case {
    const char* fault;
    const char* errorStart;
  } cases[] = {
      {R"({"path":"(","status":500})", R"(bad fault: path "(" is not a regular expression: )"},
      {R"({"path":"[z-a]"})", R"(bad fault: path "[z-a]" is not a regular expression: )"},
      {R"({"path":5})", "bad fault: path must be a string"},
      {R"({"method":["GET"]})", "bad fault: method must be a string"},
      {R"({"body":{"error":"x"}})", "bad fault: body must be a string"},
      {R"({"status":"503"})", "bad fault: status must be an integer from 0 to 599"},
      {R"({"status":503.5})", "bad fault: status must be an integer from 0 to 599"},
      {R"({"status":4294967799})", "bad fault: status must be an integer from 0 to 599"},  // 503 in 32 bits
      {R"({"status":42})", "bad fault: status must be 0 (pass through) or from 100 to 599"},
      {R"({"delayMs":-5})", "bad fault: delayMs must be an integer from 0 to 2147483647"},
      {R"({"count":0})", "bad fault: count must be -1 (forever) or positive"},
      {R"(["path"])", "bad fault: a fault is a JSON object"},
      {"", "bad fault: a fault is a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto r = admin->Put("/admin/faults", c.fault, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    auto error = nlohmann::json::parse(r->body).value("error", "");
    // Searching backwards from position 0 can match there alone, which makes this a "starts with"
    // check.
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
  }
  // Several of the refused faults name no path, so had one been added it would match any path and
  // could break these two calls. The hosts call must still get the 503 of the first fault.
  EXPECT_OK(client->Ping().AuthPing().result);
  EXPECT_OK(client->Agents().List(1000, "").result);
  EXPECT_ERROR(client->Hosts().List({}).result, "HTTP Status Code: 503 Service Unavailable [sending 22 bytes]");
  ASSERT_EQ(admin->Delete("/admin/faults")->status, 204);
  EXPECT_OK(client->Hosts().List({}).result);
}

TEST_F(DevApiTest, ListsTheFaultsSetInOrderWithTheCountLeft) {
  // Both helpers send a request on every call, so each comparison sees the server's list at that
  // moment.
  auto faults = [&] { return nlohmann::json::parse(admin->Get("/admin/faults")->body); };
  auto put = [&](const char* fault) { return admin->Put("/admin/faults", fault, "application/json")->status; };
  EXPECT_EQ(faults(), nlohmann::json::array());
  ASSERT_EQ(put(R"({"path":"^/api/v2/hosts$","status":503,"count":2})"), 204);
  ASSERT_EQ(put(R"({"method":"POST","delayMs":5,"reason":"r","body":"{}","location":"/x"})"), 204);
  ASSERT_EQ(put(R"({"path":"("})"), 400);  // not added
  // The listing spells out the fields left out of the request: here an empty method, reason, body
  // and location, and a delay of 0.
  const nlohmann::json hostsFault = {{"path", "^/api/v2/hosts$"},
                                     {"method", ""},
                                     {"status", 503},
                                     {"reason", ""},
                                     {"body", ""},
                                     {"location", ""},
                                     {"delayMs", 0},
                                     {"count", 2}};
  // The other defaults show here: the path ".*", status 0, which lets the request through, and
  // count -1, which never runs out.
  const nlohmann::json postFault = {{"path", ".*"}, {"method", "POST"}, {"status", 0},  {"reason", "r"},
                                    {"body", "{}"}, {"location", "/x"}, {"delayMs", 5}, {"count", -1}};
  EXPECT_EQ(faults(), nlohmann::json::array({hostsFault, postFault}));

  // Each listing of hosts uses the first fault once: its count goes from 2 to 1, and the second
  // use removes it. The POST fault does not match a GET and keeps its -1.
  EXPECT_FALSE(client->Hosts().List({}).ok());
  auto left = hostsFault;
  left["count"] = 1;
  EXPECT_EQ(faults(), nlohmann::json::array({left, postFault}));
  EXPECT_FALSE(client->Hosts().List({}).ok());
  EXPECT_EQ(faults(), nlohmann::json::array({postFault}));  // used up

  ASSERT_EQ(admin->Delete("/admin/faults")->status, 204);
  EXPECT_EQ(faults(), nlohmann::json::array());
}

// Seconds since the epoch of an RFC 3339 UTC time with milliseconds; -1 for another text.
std::int64_t secondsOf(const std::string& time) {
  // The whole text must match, so a missing fraction or trailing characters give -1.
  if (!std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) return -1;
  // Zeroed first, because strptime fills in just the fields it parses. It stops before the
  // fraction, so the milliseconds are dropped.
  std::tm tm{};
  strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // Reads the fields as UTC; mktime would apply the local time zone and shift the result by its
  // offset.
  return timegm(&tm);
}

class RequestLogTest : public DevApiTest {
 protected:
  // Keeps four requests, fewer than the test below makes, so the oldest entries have to drop out.
  RequestLogTest() : DevApiTest(4) {}
};

// Keeps its own model of the list and compares it with /admin/requests after every request. Those
// listing calls are admin requests themselves and must not show up.
TEST_F(RequestLogTest, ListsTheLastAnswersInOrderWithTheirStatus) {
  const httplib::Headers auth = {{"Authorization", "Bearer " + kToken}};
  // The path is listed percent-decoded and the query as sent. In the %FF case decoding gives a
  // byte that is not valid UTF-8, so the JSON shows U+FFFD, the bytes EF BF BD. Requests answered
  // by a fault or with 404 are listed like others.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* path;  // as listed; nullptr: not listed
    const char* query;
  } cases[] = {
      {"GET", "/api/v2/ping", "", 200, "/api/v2/ping", ""},
      {"GET", "/api/v2/hosts?uuid=abc&auth", "", 200, "/api/v2/hosts", "uuid=abc&auth"},
      {"GET", "/admin/state", "", 200, nullptr, ""},
      {"PUT", "/admin/faults", R"({"path":"events$","status":503,"count":1})", 204, nullptr, ""},
      {"POST", "/api/v2/events", "{}", 503, "/api/v2/events", ""},
      {"POST", "/api/v2/events", "{}", 204, "/api/v2/events", ""},
      {"PUT", "/admin/faults", R"({"path":"("})", 400, nullptr, ""},
      {"GET", "/nowhere", "", 404, "/nowhere", ""},
      {"HEAD", "/sg/v1/queries/ping", "", 200, "/sg/v1/queries/ping", ""},
      {"GET", "/api/v2/hosts/%FF/config", "", 404, "/api/v2/hosts/\xEF\xBF\xBD/config", ""},
      {"GET", "/admin/requests", "", 200, nullptr, ""},
  };
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::vector<nlohmann::json> listed;
  std::string lastTime;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::string m = c.method;
    // Picks the client call from the method's name; what is neither GET, HEAD nor POST is sent as
    // PUT.
    auto r = m == "GET"    ? admin->Get(c.target, auth)
             : m == "HEAD" ? admin->Head(c.target, auth)
             : m == "POST" ? admin->Post(c.target, auth, c.body, "application/json")
                           : admin->Put(c.target, auth, c.body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, c.status);
    if (c.path) listed.push_back({{"method", c.method}, {"path", c.path}, {"query", c.query}, {"status", c.status}});
    // Drops the oldest entry as the server does: the fifth recorded request pushes out the first.
    if (listed.size() > 4) listed.erase(listed.begin());

    auto listing = admin->Get("/admin/requests");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->status, 200);
    auto got = nlohmann::json::parse(listing->body);
    ASSERT_TRUE(got.is_array());
    ASSERT_EQ(got.size(), listed.size()) << got.dump();
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto time = got[i].value("time", "");
      // A minute of tolerance, since the reference time was taken once before the loop.
      EXPECT_NEAR(secondsOf(time), now.count(), 60) << time;
      // The time cannot be predicted, so it is checked on its own and removed before the exact
      // comparison.
      got[i].erase("time");
      EXPECT_EQ(got[i], listed[i]) << "entry " << i;
    }
    auto newest = got.empty() ? "" : got.back().value("time", "");
    // Times of this fixed-width UTC form sort as text in order of time. The empty start value is
    // below any of them.
    EXPECT_LE(lastTime, newest);
    lastTime = newest;
  }
}

TEST(RequestLogFile, OneLinePerAnswerButTheAdminOnes) {
  // Declared before the server, so the directory is removed after the server has closed its log.
  testing::TempDir dir("devapi-log");
  auto opts = options(1000);
  opts.requestLog = dir.File("requests.log");
  Server server(opts);
  ASSERT_OK(server.Start("127.0.0.1", 0));
  httplib::Client http(server.BaseURL());
  const httplib::Headers auth = {{"Authorization", "Bearer " + kToken}};
  // Unlike the listing, the log keeps the path percent-encoded and leaves out the query:
  // /api/v2/hosts/%FF%20x/config?a=b is logged up to the question mark.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* line;  // method, path and status as logged; nullptr: not logged
  } cases[] = {
      {"GET", "/api/v2/ping?auth", "", "GET /api/v2/ping 200"},
      {"PUT", "/admin/faults", R"({"path":"checkin$","status":503,"count":1})", nullptr},
      {"POST", "/api/v2/hosts/1000/agents/tq-warden/checkin", "{}",
       "POST /api/v2/hosts/1000/agents/tq-warden/checkin 503"},
      {"POST", "/api/v2/hosts/1000/agents/tq-warden/checkin", "{}",
       "POST /api/v2/hosts/1000/agents/tq-warden/checkin 200"},
      {"GET", "/admin/requests", "", nullptr},
      {"GET", "/api/v2/hosts/%FF%20x/config?a=b", "", "GET /api/v2/hosts/%FF%20x/config 404"},
      {"GET", "/nowhere", "", "GET /nowhere 404"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::string m = c.method;
    auto r = m == "GET"    ? http.Get(c.target, auth)
             : m == "POST" ? http.Post(c.target, auth, c.body, "application/json")
                           : http.Put(c.target, auth, c.body, "application/json");
    ASSERT_TRUE(r);
    if (c.line) expected.push_back(c.line);
  }
  // Each line is written before its answer leaves, so it is there already.
  std::vector<std::string> logged;
  std::string lastTime;
  std::istringstream lines(testing::ReadFile(opts.requestLog));
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    // The first space ends the time. The rest is compared as one string, so the method, path and
    // status must match exactly.
    auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    auto time = line.substr(0, space);
    EXPECT_NE(secondsOf(time), -1);
    EXPECT_LE(lastTime, time);
    lastTime = time;
    logged.push_back(line.substr(space + 1));
  }
  // Comparing the whole list also proves that the admin requests left no line.
  EXPECT_EQ(logged, expected);

  // A directory cannot be opened for appending, so Start must fail with the system's reason.
  auto dirAsLog = options(1000);
  dirAsLog.requestLog = dir.Path();
  Server unwritable(dirAsLog);
  EXPECT_ERROR(unwritable.Start("127.0.0.1", 0), "unable to open the request log " + dir.Path() + ": Is a directory");
}

// A fleet keeps a connection each: with a worker per client, one more client
// is answered at once instead of waiting for an idle connection to time out.
TEST(Workers, ServeAsManyConnectionsAtOnce) {
  auto opts = options(1000);
  // Room for the 16 idle connections and the one after them, with workers to spare.
  opts.workers = 24;
  Server server(opts);
  ASSERT_OK(server.Start("127.0.0.1", 0));
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<httplib::Client>(server.BaseURL()));
    // The connection stays open after its answer, so each of the 16 goes on holding a worker.
    idle.back()->set_keep_alive(true);
    ASSERT_TRUE(idle.back()->Get("/api/v2/ping"));
  }
  httplib::Client another(server.BaseURL());
  // Shorter than the 5 s an idle connection keeps its worker.
  another.set_read_timeout(std::chrono::seconds(3));
  auto r = another.Get("/api/v2/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Checks the exit status and the complete error output of the binary: 3 for a missing token, 2 for
// one that breaks the rule.
TEST(DevApiBinary, RefusesTokensBreakingTheRule) {
  const std::string rule = "invalid token: it must be exactly 32 letters or digits";
  // Length is counted in bytes and positions from one. The dash in "0123-" is byte 5; the case
  // ending in a two-byte character has 30 + 2 = 32 bytes, so it passes the length check and fails
  // at byte 31.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;
  } cases[] = {
      {{}, {}, 3, "token flag required\n"},
      {{"--token="}, {}, 3, "token flag required\n"},
      {{"--token=" + kToken.substr(1)}, {}, 2, rule + " (it has 31 bytes)\n"},
      {{"--token=" + kToken + "0"}, {}, 2, rule + " (it has 33 bytes)\n"},
      {{"--token=0123-56789abcdef0123456789abcdef"}, {}, 2, rule + " (byte 5 is neither)\n"},
      {{"--token=0123456789abcdef0123456789abcd\xC3\xA9"}, {}, 2, rule + " (byte 31 is neither)\n"},
      {{"--token=0123456789abcdef 0123456789abcde"}, {}, 2, rule + " (byte 17 is neither)\n"},
      {{}, {"TQ_DEVAPI_TOKEN=short"}, 2, rule + " (it has 5 bytes)\n"},
      // An accepted token: start-up goes on to the listen address.
      {{"--token=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"}, {}, 2, "bad listen address nowhere\n"},
      {{"--token=" + kToken}, {}, 2, "bad listen address nowhere\n"},
  };
  for (const auto& c : cases) {
    // An address without a colon makes even an accepted token end in an error, so no case leaves a
    // server running.
    std::vector<std::string> argv = {TQ_DEVAPI_BINARY, "--listen=nowhere"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = c.env;
    env.push_back("PATH=/usr/bin:/bin");
    SCOPED_TRACE(core::Join(argv, " ") + " " + core::Join(env, " "));
    auto r = testing::RunProcess({argv, env, "", std::chrono::seconds(10)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tq::devapi

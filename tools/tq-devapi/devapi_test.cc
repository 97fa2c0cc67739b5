#include "tools/tq-devapi/server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include "lib/apiclient/client.h"
#include "testing/httplib_client.h"
#include "testing/matchers.h"

namespace tq::devapi {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

class DevApiTest : public ::testing::Test {
 protected:
  Server server{ServerOptions{kToken, "", "", "", ""}};
  std::unique_ptr<apiclient::Client> client;
  std::unique_ptr<httplib::Client> admin;
  void SetUp() override {
    auto port = server.Start("127.0.0.1", 0);
    ASSERT_OK(port);
    auto http = std::make_shared<testing::HttplibClient>();
    client = std::make_unique<apiclient::Client>(server.BaseURL() + "/api", kToken, http);
    admin = std::make_unique<httplib::Client>(server.BaseURL());
  }
  nlohmann::json state() { return nlohmann::json::parse(admin->Get("/admin/state")->body); }
};

TEST_F(DevApiTest, HostLifecycleAndAgents) {
  EXPECT_OK(client->Ping().Ping().result);
  EXPECT_OK(client->Ping().AuthPing().result);
  apiclient::Client stranger(server.BaseURL() + "/api", "wrong", std::make_shared<testing::HttplibClient>());
  EXPECT_OK(stranger.Ping().Ping().result);
  EXPECT_ERROR(stranger.Ping().AuthPing().result, "HTTP Status Code: 401 Unauthorized [sending 0 bytes]");

  auto none = client->Hosts().List({{{"uuid", "abc"}}});
  ASSERT_OK(none.result);
  EXPECT_TRUE(none.result->empty());
  apiclient::Host os;
  os.UUID = "abc";
  os.Type = "os";
  os.Os = "freebsd";
  auto created = client->Hosts().Create(os);
  ASSERT_OK(created.result);
  EXPECT_EQ(created.result->ID, 1000u);
  EXPECT_OK(client->Hosts().ModifyProperties(1000, {"", "linux", "amd64"}).result);
  auto found = client->Hosts().List({{{"uuid", "abc"}}});
  ASSERT_OK(found.result);
  ASSERT_EQ(found.result->size(), 1u);
  EXPECT_EQ((*found.result)[0].Os, "linux");

  apiclient::Agent aggregator;
  aggregator.Agent = "tq-aggregator";
  EXPECT_OK(client->Agents().Put(1000, {aggregator}).result);
  EXPECT_OK(client->Agents().Put(1000, {aggregator}).result);
  auto agents = client->Agents().List(1000, "");
  ASSERT_OK(agents.result);
  ASSERT_EQ(agents.result->Data->size(), 1u);
  EXPECT_EQ((*agents.result->Data)[0].OsHost, 1000u);

  EXPECT_OK(client->Agents().CheckIn(1000, "tq-warden", apiclient::AgentStatus{}).result);
  EXPECT_EQ(state()["checkins"].size(), 1u);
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
  auto first = client->Hosts().RegisterMultiple(req);
  ASSERT_OK(first.result);
  EXPECT_EQ((*first.result->Results)[0].StatusCode, 201);
  auto again = client->Hosts().RegisterMultiple(req);
  EXPECT_EQ((*again.result->Results)[0].StatusCode, 200);
  EXPECT_EQ((*again.result->Data)[0].Host.Parent, 7u);

  ASSERT_EQ(admin->Post("/admin/hosts/7/agents/tq-warden/commands", "shutdown", "text/plain")->status, 201);
  auto agents = nlohmann::json::array({{{"agent", "tq-warden"}, {"isSupervisor", true}}});
  ASSERT_EQ(admin->Put("/admin/hosts/7/agents", agents.dump(), "application/json")->status, 204);
  auto listed = client->Agents().List(7, "");
  ASSERT_OK(listed.result);
  EXPECT_EQ((*listed.result->Data)[0].CommandsPending, 1);
  auto commands = client->Agents().ListCommands(7, "tq-warden");
  ASSERT_OK(commands.result);
  ASSERT_EQ(commands.result->size(), 1u);
  EXPECT_EQ((*commands.result)[0].Command, "shutdown");
  EXPECT_OK(client->Agents().UpdateCommand(7, "tq-warden", {(*commands.result)[0].Id, "", ""}).result);
  EXPECT_TRUE(client->Agents().ListCommands(7, "tq-warden").result->empty());

  ASSERT_EQ(admin->Put("/admin/hosts/7/agents/tq-warden/config", R"({"log-level":"6"})", "application/json")->status,
            204);
  auto cfg = client->Agents().GetConfig(7, "tq-warden");
  ASSERT_OK(cfg.result);
  EXPECT_EQ((*cfg.result)["log-level"], "6");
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
  auto fault = R"({"path":"^/api/v2/hosts$","method":"GET","status":503,"count":1})";
  ASSERT_EQ(admin->Put("/admin/faults", fault, "application/json")->status, 204);
  auto failed = client->Hosts().List({});
  EXPECT_ERROR(failed.result, "HTTP Status Code: 503 Service Unavailable [sending 22 bytes]");  // a gzipped {}
  EXPECT_OK(client->Hosts().List({}).result);  // the fault applied once

  ASSERT_EQ(admin->Put("/admin/deactivated", "true", "text/plain")->status, 204);
  auto denied = client->Hosts().Create(apiclient::Host{});
  EXPECT_FALSE(denied.ok());
  EXPECT_TRUE(apiclient::IsUnauthorized(denied.response));
  ASSERT_EQ(admin->Put("/admin/deactivated", "false", "text/plain")->status, 204);

  ASSERT_EQ(admin->Put("/admin/faults", R"({"path":"/ping","status":401})", "application/json")->status, 204);
  auto plain401 = client->Ping().Ping();
  EXPECT_FALSE(plain401.ok());
  EXPECT_FALSE(apiclient::IsUnauthorized(plain401.response));
}

}  // namespace
}  // namespace tq::devapi

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/xnet/ca_bundle.h"
#include "lib/xnet/env_proxy.h"
#include "lib/xnet/proxy/proxy.h"
#include "lib/xnet/testing/fake_servers.h"
#include "lib/xnet/transport.h"
#include "testing/matchers.h"

namespace tq::xnet {
namespace {

// NetSetup replaces process-wide state; put the defaults back afterwards.
class NetSetupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetDefaultClient(nullptr);
    proxy::SetDirect(std::make_shared<DirectDialer>());
  }
  static const TransportSettings& installed() {
    auto* t = dynamic_cast<Transport*>(DefaultClient().get());
    if (t == nullptr) throw std::logic_error("no transport installed");
    return t->Settings();
  }
};

TEST_F(NetSetupTest, RejectedProxyURIs) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"localhost:3128", "unknown scheme localhost"},
      {"proxy.example",
       "unknown scheme : the proxy URI \"proxy.example\" has no scheme "
       "(http://, https:// or socks5://)"},
      {":3128", "parse \":3128\": missing protocol scheme"},
      {"socks5://", "proxy: invalid URL"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_ERROR(NetSetup(c.uri, false, false), c.want);
  }
}

// Errors that quote a proxy or request URI show its password as "xxxxx":
// they end up on standard error, in the log and in events.
TEST_F(NetSetupTest, ErrorsThatQuoteAURINeverShowItsPassword) {
  int closedPort = 0;
  {
    testing::ScriptedServer gone([](Conn&) {});
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    std::function<core::Status()> fail;
    std::string shown;  // the URI as the error quotes it
  } cases[] = {
      {"proxy port out of range", [] { return NetSetup("http://proxyuser:S3cretPass@127.0.0.1:99999", false, false); },
       R"(parse "http://proxyuser:xxxxx@127.0.0.1:99999": )"},
      {"raw slash in the password",
       [] { return NetSetup("http://proxyuser:S3cret/Pass@127.0.0.1:3128", false, false); },
       R"(parse "http://proxyuser:xxxxx@127.0.0.1:3128": )"},
      {"environment proxy",
       [] {
         // A line end pasted along with the value.
         EnvProxySelector env("http://proxyuser:S3cretPass@127.0.0.1:3128\n", "", "");
         auto chosen = env.ProxyFor(*ParseURL("http://example.com/"));
         return chosen ? core::Ok() : core::Fail(chosen.error());
       },
       R"(invalid proxy address "http://proxyuser:xxxxx@127.0.0.1:3128\n": )"},
      {"request",
       [&] {
         HttpRequest r;
         r.url = "http://apiuser:S3cretPass@127.0.0.1:" + std::to_string(closedPort) + "/api";
         auto answer = Transport().Do(r);
         return answer ? core::Ok() : core::Fail(answer.error());
       },
       "Get \"http://apiuser:xxxxx@127.0.0.1:" + std::to_string(closedPort) + "/api\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.fail();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(c.shown));
    EXPECT_THAT(st.error().Message(), ::testing::Not(::testing::HasSubstr("S3cret")));
  }
}

TEST_F(NetSetupTest, InstallsTheTransport) {
  ASSERT_OK(NetSetup("", false, false));
  EXPECT_FALSE(installed().skipVerify);
  EXPECT_TRUE(installed().rootsPem.empty());
  EXPECT_FALSE(installed().proxy);
  EXPECT_FALSE(installed().dialer);
  EXPECT_EQ(installed().timeout, std::chrono::seconds(60));
  EXPECT_EQ(installed().dialTimeout, std::chrono::seconds(30));
  EXPECT_EQ(installed().tlsHandshakeTimeout, std::chrono::seconds(15));
  EXPECT_EQ(installed().responseHeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(installed().idleConnTimeout, std::chrono::seconds(180));
  auto* direct = dynamic_cast<const DirectDialer*>(proxy::Direct().get());
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->DialTimeout(), std::chrono::seconds(30));

  ASSERT_OK(NetSetup("", true, true));
  EXPECT_TRUE(installed().skipVerify);
  EXPECT_EQ(installed().rootsPem.data(), EmbeddedCaBundle().data());

  ASSERT_OK(NetSetup("socks5://joe:pw@127.0.0.1:1081", false, false));
  auto* socks = dynamic_cast<const proxy::Socks5*>(installed().dialer.get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->Addr(), "127.0.0.1:1081");
  EXPECT_EQ(socks->Forward(), proxy::Direct());
  EXPECT_FALSE(installed().proxy);
}

TEST_F(NetSetupTest, HttpProxyExceptLinkLocal) {
  ASSERT_OK(NetSetup("http://proxy.example:3128", false, false));
  const ProxyFunc& choose = installed().proxy;
  ASSERT_TRUE(choose);
  for (const char* url : {"https://api.example.com/v2/ping", "http://10.0.0.1/", "http://169.253.0.1/"}) {
    SCOPED_TRACE(url);
    auto chosen = choose(*ParseURL(url));
    ASSERT_OK(chosen);
    ASSERT_TRUE(chosen->has_value());
    EXPECT_EQ((*chosen)->host, "proxy.example:3128");
  }
  for (const char* url : {"http://169.254.169.254/latest/meta-data", "https://169.254.1.1:8443/"}) {
    SCOPED_TRACE(url);
    auto chosen = choose(*ParseURL(url));
    ASSERT_OK(chosen);
    EXPECT_FALSE(chosen->has_value());
  }
}

TEST(NeverProxied, TheInstanceMetadataServicesAndLinkLocalHosts) {
  for (const char* host : {"169.254.169.254", "169.254.170.2", "[fd00:ec2::254]", "fd00:ec2::254", "[fd00:ec2:0::254]",
                           "fd00:ec2::23", "::ffff:169.254.169.254", "169.254.tq-test"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(NeverProxied(host));
  }
  for (const char* host : {"169.253.0.1", "10.0.0.1", "fd00:ec2::255", "api.example.com", "[::1]", "", "169.25"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(NeverProxied(host));
  }
}

TEST(CaBundle, EmbeddedRootsParse) {
  auto count = CountPemCertificates(EmbeddedCaBundle());
  ASSERT_OK(count);
  EXPECT_GT(*count, 50);
  EXPECT_ERROR(CountPemCertificates("not a certificate"), "invalid PEM");
  EXPECT_ERROR(CountPemCertificates(""), "invalid PEM");
}

}  // namespace
}  // namespace tq::xnet

// The transport with real proxies: tinyproxy for HTTP(S) proxying and
// microsocks as a SOCKS5 proxy with user name and password.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <sys/stat.h>

#include "lib/xnet/proxy/proxy.h"
#include "lib/xnet/resolver.h"
#include "lib/xnet/testing/local_server.h"
#include "lib/xnet/testing/proxies.h"
#include "lib/xnet/transport.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::xnet {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tq::testing::TempDir;
using xnet::testing::LocalServer;
using xnet::testing::Microsocks;
using xnet::testing::Tinyproxy;

constexpr const char* kUser = "tq";
constexpr const char* kPassword = "s3cret";

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Sets or clears environment variables for one test and restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every proxy variable cleared, then the given ones set.
ScopedEnv proxyEnv(std::map<std::string, std::optional<std::string>> vars) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                           "https_proxy", "NO_PROXY", "no_proxy"}) {
    vars.emplace(name, std::nullopt);
  }
  return ScopedEnv(vars);
}

// Our side resolves nothing but the names given: a request that needs any
// other name only works when a proxy resolves it.
Resolvers onlyNames(std::map<std::string, IP> names) {
  auto lookup = [names](std::string_view host) -> core::Result<std::vector<IP>> {
    auto it = names.find(std::string(host));
    if (it == names.end()) return core::Fail("lookup " + std::string(host) + ": no such host");
    return std::vector<IP>{it->second};
  };
  return Resolvers{.system = lookup, .builtin = lookup};
}

int deadPort() { return xnet::testing::FreeLoopbackPort(); }

class ProxiedTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ::mkdir(dir_->File("tinyproxy").c_str(), 0700);
    ::mkdir(dir_->File("microsocks").c_str(), 0700);
    ::mkdir(dir_->File("microsocks-own").c_str(), 0700);
    auto cert = xnet::testing::MakeSelfSignedCert(dir_->Path());
    ASSERT_OK(cert);
    cert_ = new xnet::testing::TestCert(*cert);
    auto tiny = Tinyproxy::Start(dir_->File("tinyproxy"));
    ASSERT_OK(tiny);
    tinyproxy_ = tiny->release();
    auto socks = Microsocks::Start(dir_->File("microsocks"), kUser, kPassword);
    ASSERT_OK(socks);
    microsocks_ = socks->release();
  }
  static void TearDownTestSuite() {
    delete tinyproxy_;
    delete microsocks_;
    delete cert_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_NE(tinyproxy_, nullptr);
    ASSERT_NE(microsocks_, nullptr);
    for (LocalServer* s : {&http_, &https_}) {
      // The destination tells whether the request came through tinyproxy.
      s->Http().Get("/via", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("via=" + req.get_header_value("Via"), "application/x-tq");
      });
      s->Start();
    }
  }
  void TearDown() override {
    SetDefaultClient(nullptr);
    proxy::SetDirect(std::make_shared<DirectDialer>());
  }

  std::string socksURI(const std::string& password = kPassword) const {
    return fmt::format("socks5://{}:{}@{}", kUser, password, microsocks_->Addr());
  }

  static inline TempDir* dir_ = nullptr;
  static inline xnet::testing::TestCert* cert_ = nullptr;
  static inline Tinyproxy* tinyproxy_ = nullptr;
  static inline Microsocks* microsocks_ = nullptr;
  LocalServer http_;
  LocalServer https_{*cert_};
};

TEST_F(ProxiedTransportTest, HttpProxyCarriesPlainAndTunnelledRequests) {
  ASSERT_OK(NetSetup(tinyproxy_->URL(), false, true));
  auto plain = DefaultClient()->Do(get(http_.URL("/via")));
  ASSERT_OK(plain);
  EXPECT_THAT(plain->body, HasSubstr("tinyproxy"));

  auto tunnelled = DefaultClient()->Do(get(https_.URL("/via")));
  ASSERT_OK(tunnelled);
  EXPECT_EQ(tunnelled->body, "via=");  // end-to-end TLS: the proxy cannot add headers
  EXPECT_THAT(tinyproxy_->Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(https_.Port())));
}

// Instance-metadata requests carry the machine's cloud credentials: no proxy,
// HTTP or SOCKS, given or from the environment, may see them.
TEST_F(ProxiedTransportTest, LinkLocalHostsBypassEveryProxy) {
  // A name that begins like a link-local address, pointed at our server:
  // only a direct request resolves it (the proxies cannot).
  ScopedResolvers resolvers(onlyNames({{"169.254.tq-test", IP::V4(127, 0, 0, 1)}}));
  struct Case {
    std::string name, proxyUri;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      // An explicit proxy is used whatever NO_PROXY says.
      {"an HTTP proxy", tinyproxy_->URL(), {{"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1"}}},
      {"a SOCKS5 proxy", socksURI(), {}},
      {"a SOCKS5 proxy from the environment", "auto", {{"ALL_PROXY", socksURI()}}},
      {"an HTTP proxy from the environment", "auto", {{"HTTP_PROXY", tinyproxy_->URL()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = proxyEnv(c.env);
    ASSERT_OK(NetSetup(c.proxyUri, false, false));
    auto direct = DefaultClient()->Do(get(http_.URLFor("169.254.tq-test", "/via")));
    ASSERT_OK(direct);
    EXPECT_EQ(direct->body, "via=");
  }
  // The others still go through the proxy.
  ASSERT_OK(NetSetup(tinyproxy_->URL(), false, false));
  auto proxied = DefaultClient()->Do(get(http_.URL("/via")));
  ASSERT_OK(proxied);
  EXPECT_THAT(proxied->body, HasSubstr("tinyproxy"));
}

TEST_F(ProxiedTransportTest, SocksProxyGetsHostNamesUnresolved) {
  ScopedResolvers resolvers(onlyNames({}));
  ASSERT_OK(NetSetup(socksURI(), false, true));
  for (LocalServer* s : {&http_, &https_}) {
    std::string url = s->URLFor("localhost", "/via");
    SCOPED_TRACE(url);
    auto r = DefaultClient()->Do(get(url));
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "via=");
  }
  // Without the proxy the same name does not resolve here.
  ASSERT_OK(NetSetup("", false, true));
  auto direct = DefaultClient()->Do(get(http_.URLFor("localhost", "/via")));
  ASSERT_FALSE(direct.has_value());
  EXPECT_THAT(direct.error().Message(), HasSubstr("lookup localhost: no such host"));
}

TEST_F(ProxiedTransportTest, SocksFailuresFailTheRequest) {
  ASSERT_OK(NetSetup(socksURI("wrong"), false, false));
  auto rejected = DefaultClient()->Do(get(http_.URL("/via")));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_THAT(rejected.error().Message(),
              HasSubstr("proxy: SOCKS5 proxy at " + microsocks_->Addr() + " rejected username/password"));

  // A proxy that is gone: the request fails instead of going direct.
  auto own = Microsocks::Start(dir_->File("microsocks-own"), kUser, kPassword);
  ASSERT_OK(own);
  std::string addr = (*own)->Addr();
  ASSERT_OK(NetSetup(fmt::format("socks5://{}:{}@{}", kUser, kPassword, addr), false, false));
  ASSERT_OK(DefaultClient()->Do(get(http_.URL("/via"))));
  (*own)->Stop();
  auto gone = DefaultClient()->Do(get(http_.URL("/via")));
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().Message(), HasSubstr("dial tcp " + addr + ": connect: connection refused"));
}

TEST_F(ProxiedTransportTest, AutoTakesSocksFromTheEnvironment) {
  ScopedResolvers resolvers(onlyNames({}));
  auto env = proxyEnv({{"ALL_PROXY", socksURI()}, {"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(deadPort())}});
  ASSERT_OK(NetSetup("auto", false, false));
  auto r = DefaultClient()->Do(get(http_.URLFor("localhost", "/via")));
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "via=");
}

TEST_F(ProxiedTransportTest, AutoOtherwiseTakesTheHttpProxyVariables) {
  ScopedResolvers resolvers(onlyNames({{"tq-env.test", IP::V4(127, 0, 0, 1)}}));
  std::string dead = "127.0.0.1:" + std::to_string(deadPort());
  std::string url = http_.URLFor("tq-env.test", "/via");
  {
    auto env = proxyEnv({{"HTTP_PROXY", "http://" + dead}});
    ASSERT_OK(NetSetup("auto", false, false));
    auto viaDeadProxy = DefaultClient()->Do(get(url));
    ASSERT_FALSE(viaDeadProxy.has_value());
    EXPECT_THAT(viaDeadProxy.error().Message(), HasSubstr("proxyconnect tcp: dial tcp " + dead));

    // "" means no proxy, whatever the environment says.
    ASSERT_OK(NetSetup("", false, false));
    ASSERT_OK(DefaultClient()->Do(get(url)));
  }
  {
    auto env = proxyEnv({{"http_proxy", "http://" + dead}, {"no_proxy", "example.com,tq-env.test"}});
    ASSERT_OK(NetSetup("auto", false, false));
    ASSERT_OK(DefaultClient()->Do(get(url)));
  }
  {
    // An http URL in ALL_PROXY is no SOCKS proxy, and no HTTP proxy either.
    auto env = proxyEnv({{"ALL_PROXY", "http://" + dead}});
    ASSERT_OK(NetSetup("auto", false, false));
    ASSERT_OK(DefaultClient()->Do(get(url)));
  }
}

TEST_F(ProxiedTransportTest, CertificateFlags) {
  std::string url = https_.URL("/via");
  ASSERT_OK(NetSetup("", false, true));
  ASSERT_OK(DefaultClient()->Do(get(url)));
  for (bool overrideCerts : {false, true}) {
    SCOPED_TRACE(overrideCerts);
    ASSERT_OK(NetSetup("", overrideCerts, false));
    auto refused = DefaultClient()->Do(get(url));
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), HasSubstr("certificate"));
  }
}

}  // namespace
}  // namespace tq::xnet

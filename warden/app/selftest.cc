/*
 * Checks one installation step by step and, in a second mode, deletes the machine's host record
 * through the API. SelfTest goes from local to remote: token format, host information, a TCP echo
 * over loopback, the API, then the security gateway if one is configured; the first failure ends
 * it with its own status. The API calls go through check, which reads the pair that outcome makes
 * of an answer and may switch the resolver once for the whole run. SelfDelete must look the host
 * up first, because the delete needs its ID.
 */
#include "warden/app/selftest.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "lib/core/redact.h"
#include "lib/core/text.h"
#include "lib/core/unique_fd.h"
#include "lib/inventory/inventory.h"
#include "lib/log/log.h"
#include "lib/secgw/secgw.h"
#include "lib/xnet/resolver.h"
#include "lib/xnet/transport.h"
#include "warden/app/oshost.h"
#include "warden/provider/api/api.h"

namespace tq::warden::app {
namespace {

constexpr char kLoopbackText[] = "tq-warden loop test!";  // exactly 20 bytes
// Both ends of the echo use a literal 20 for buffers and lengths, so a text of another length must
// not compile. sizeof counts the ending NUL, hence the - 1.
static_assert(sizeof(kLoopbackText) - 1 == 20);

// Listens on host:0; returns the descriptor and the address text.
core::Result<std::pair<int, std::string>> listenOn(const char* host) {
  // The family stays unspecified, so the lookup may give IPv4 and IPv6 addresses; the loop takes
  // the first that can be bound and listened on. The caller owns the returned descriptor.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host, "0", &hints, &res); rc != 0) return core::Fail(gai_strerror(rc));
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
      // Port 0 lets the kernel choose a free port, so the real one has to be read back from the
      // socket.
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      char ip[INET6_ADDRSTRLEN] = {};
      char port[16] = {};
      getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, ip, sizeof ip, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV);
      freeaddrinfo(res);
      // An IPv6 address has colons of its own, so brackets set it apart from the port; dialTo
      // takes them off again.
      std::string addr = ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
      return std::pair<int, std::string>{fd, addr};
    }
    // Read before close, which may overwrite errno.
    lastError = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  return core::Fail(lastError);
}

core::Result<int> dialTo(const std::string& address) {
  // The last colon is the one before the port: "[::1]:8080" splits into "[::1]" and "8080", and
  // the next step cuts the host to "::1".
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // listenOn gives a numeric address, so no name lookup is needed here and a resolver problem
  // can't fail the dial.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) return core::Fail(gai_strerror(rc));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::string err = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    freeaddrinfo(res);
    return core::Fail(err);
  }
  freeaddrinfo(res);
  return fd;
}

int loopbackTest() {
  log::Print("checking TCP connections");
  core::UniqueFd listener;
  std::string address;
  // A machine may not resolve localhost or may lack one address family, so the test fails only
  // when the name and both literal addresses fail.
  auto l = listenOn("localhost");
  if (!l) {
    log::Warn("failed to create localhost server: " + l.error().Message());
    l = listenOn("127.0.0.1");
    if (!l) {
      log::Warn("failed to create 127.0.0.1 server: " + l.error().Message());
      l = listenOn("::1");
      if (!l) {
        log::Warn("failed to create [::1] server: " + l.error().Message());
        return kSelfTestLoopback;
      }
    }
  }
  listener.Reset(l->first);
  address = l->second;
  log::Print("server endpoint is " + address);
  log::Print("spawning server thread");
  // Locals end in reverse order: conn goes first, then the jthread joins, and listener goes last.
  // Its descriptor thus outlives the thread that accepts on it; keep the declarations in this
  // order.
  std::jthread server([fd = listener.Get()] {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      log::Warn(std::string("failed to accept connection: ") + std::strerror(errno));
      return;
    }
    char buf[20];
    if (::read(conn, buf, sizeof buf) == 20) (void)!::write(conn, buf, 20);
    ::close(conn);
  });
  log::Print("dialing to server endpoint");
  auto dialed = dialTo(address);
  if (!dialed) {
    // The thread may still be blocked in accept4 with no connection to come. The shutdown wakes
    // it; without that, the join on return would wait forever.
    log::Warn("failed to dial: " + dialed.error().Message());
    ::shutdown(listener.Get(), SHUT_RDWR);
    return kSelfTestLoopback;
  }
  core::UniqueFd conn(*dialed);
  log::Print("writing test data");
  ssize_t wrote = ::write(conn.Get(), kLoopbackText, 20);
  if (wrote < 0) {
    log::Warn(std::string("failed to send: ") + std::strerror(errno));
    return kSelfTestLoopback;
  }
  if (wrote < 20) {
    log::Warnf("failed to send: wrote {}b, expected {}b", wrote, 20);
    return kSelfTestLoopback;
  }
  log::Print("receiving test data");
  char buf[20] = {};
  ssize_t got = ::read(conn.Get(), buf, sizeof buf);
  if (got == 20 && std::memcmp(buf, kLoopbackText, 20) == 0) return kSelfTestOK;
  if (got < 0) log::Warn(std::string("failed to receive: ") + std::strerror(errno));
  else
    log::Warnf("failed to receive: unexpected payload '{}'",
               std::string(buf, static_cast<size_t>(std::max<ssize_t>(got, 0))));
  return kSelfTestLoopback;
}

// One API check: 0 on a 200 answer, else the status naming the failure.
int check(const char* kind, const std::function<std::pair<core::Status, int>()>& call, bool& resolverSwitched) {
  // At most two rounds: a second call happens only after the resolver switch, and resolverSwitched
  // then rules out another. The caller passes the same flag to each check, so a switch made in
  // "plain" isn't repeated in "auth".
  while (true) {
    auto [st, status] = call();
    if (st && status == 200) return kSelfTestOK;
    // 401 and 404 are judged before the error text, so a refused token is reported as such and not
    // as an unreachable API.
    if (status == 401) {
      log::Warnf("invalid token detected ({})", kind);
      return kSelfTestToken;
    }
    if (status == 404) {
      log::Warnf("invalid/expired token detected ({})", kind);
      return kSelfTestToken;
    }
    if (!st && !resolverSwitched && st.error().Message().find("Invalid value for ai_flags") != std::string::npos) {
      xnet::ForceBuiltinResolver();
      resolverSwitched = true;
      log::Print("the system resolver refused the lookup; the built-in DNS resolver is now forced");
      continue;
    }
    log::Warnf("unable to reach API ({}): {} {}", kind, status, st ? std::string("<nil>") : st.error().Message());
    return kSelfTestAPI;
  }
}

template <class T>
std::pair<core::Status, int> outcome(const apiclient::Answer<T>& a) {
  // -1 stands for a request without a response; it matches none of the statuses that check tests,
  // so the error decides.
  int status = a.response ? a.response->StatusCode : -1;
  if (a.ok()) return {core::Ok(), status};
  return {core::Fail(a.result.error()), status};
}

std::unique_ptr<apiclient::Client> newClient(config::AppOptions& opts, const std::string& token) {
  auto client = std::make_unique<apiclient::Client>(opts.APIURI(), token);
  client->SetLogger([](const std::string& w) { log::Warn(w); });
  return client;
}

}  // namespace

int SelfTest(config::AppOptions& opts) {
  log::SetLevel(opts.LogLevel());
  // "NO" means no token: the format check, the token swap and the authenticated ping are then
  // skipped, and only the plain ping tests the API.
  std::string token = opts.APIToken() == "NO" ? "" : opts.APIToken();
  if (!token.empty() && !std::regex_match(token, std::regex("^[0-9a-zA-Z]{32}$"))) {
    log::Warn("invalid token detected (charset/length)");
    return kSelfTestToken;
  }
  auto info = inventory::GetOsHostInfo(opts.Hostname());
  if (!info) {
    log::Warn("GetOsHostInfo failed: " + info.error().Message());
    return kSelfTestOsInfo;
  }
  if (int st = loopbackTest(); st != kSelfTestOK) return st;

  log::Print("checking API connectivity to " + core::RedactURIPassword(opts.APIURI()));
  auto client = newClient(opts, token);
  // The proxy and certificate options have to be applied before the first request, which is the
  // plain ping below.
  if (auto st = xnet::NetSetup(opts.ProxyURI(), opts.OverrideOsCerts(), opts.SkipCerts()); !st) {
    log::Warn("bad proxy: " + core::RedactURIPassword(opts.ProxyURI()));
    return kSelfTestNetwork;
  }
  bool switched = false;
  if (int st = check(
          "plain", [&] { return outcome(client->Ping().Ping()); }, switched))
    return st;
  if (!token.empty()) {
    apiclient::HostID id;
    int st = check(
        "swaptoken",
        [&] {
          auto a = client->Tokens().GetHostID();
          // check sees only the status pair, so the host ID is carried out through this capture.
          // It is filled whenever check returns 0.
          if (a.ok()) id = *a.result;
          return outcome(a);
        },
        switched);
    if (st) return st;
    // A different hash in the answer replaces the given token. The client was built with the old
    // one, so it is made anew, and the authenticated ping then tests the new token.
    bool swapped = id.Hash != token;
    if (swapped) {
      token = id.Hash;
      client = newClient(opts, token);
    }
    if (int auth = check(
            "auth", [&] { return outcome(client->Ping().AuthPing()); }, switched))
      return auth;
    if (swapped) log::Printf("install-token={} install-id={}", token, id.ID);
  }
  if (!opts.SecurityGatewayURI().empty()) {
    secgw::Client gateway(opts.SecurityGatewayURI(), "");
    if (auto st = gateway.Ping(); !st) {
      log::Warnf("unable to reach Security Gateway {}: {}", core::Quote(opts.SecurityGatewayURI()),
                 st.error().Message());
      return kSelfTestGateway;
    }
  }
  log::Print("all checks passed");
  return kSelfTestOK;
}

int SelfDelete(config::AppOptions& opts, const provider::api::Table& api, core::Clock& clock,
               const StartupErrors& errors) {
  errors.Print("starting self delete\n");
  log::Print("self delete found os hostname: " + opts.Hostname());
  auto info = inventory::GetOsHostInfo(opts.Hostname());
  if (!info) {
    log::Warn("failed to get host info during self delete: " + info.error().Message());
    return 1;
  }
  log::Printf("self delete found hostinfo: {{OS:{} Architecture:{} Version:{} Hostname:{} Uuid:{}}}", info->OS,
              info->Architecture, info->Version, info->Hostname, info->Uuid);
  // A one-shot mode: a signal ends the process, so nothing stops the retries.
  auto host = LookupOsHost(opts, api, Retry::Until(clock, core::Notification()), *info);
  // There are two ways to have no host: the lookup failed, or it succeeded with an empty value,
  // logged as <nil>. Both must end here, since the next step dereferences both layers.
  if (!host || !*host) {
    log::Warn("failed to look up host during self delete: " + (host ? std::string("<nil>") : host.error().Message()));
    return 1;
  }
  const auto& h = **host;
  log::Printf("osHost: {}", apiclient::HostText(h));
  auto deleted = api.Hosts->Delete(h.ID);
  if (!deleted.ok()) {
    log::Warn("failed to (self) delete host: " + deleted.result.error().Message());
    return 1;
  }
  errors.Print("successfully deleted\n");
  return 0;
}

}  // namespace tq::warden::app

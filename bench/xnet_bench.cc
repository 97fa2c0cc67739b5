// Connection reuse of the HTTP transport: sequential requests to one local
// HTTPS server through one transport cost a single TCP + TLS handshake, while
// a fresh transport per request pays for one every time. The server counts
// the connections it accepted.
//
//   build/default/bench/xnet_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>

#include "lib/xnet/testing/local_server.h"
#include "lib/xnet/testing/proxies.h"
#include "lib/xnet/transport.h"
#include "testing/temp_dir.h"

namespace {

using tq::xnet::HttpRequest;
using tq::xnet::Transport;
using tq::xnet::TransportSettings;
using tq::xnet::testing::LocalServer;

struct Fixture {
  Fixture() {
    auto made = tq::xnet::testing::MakeSelfSignedCert(dir.Path());
    if (!made) throw std::runtime_error(made.error().Message());
    cert = *made;
    server = std::make_unique<LocalServer>(cert);
    server->Http().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      // A type the test server does not compress, so its deflate work stays out
      // of the figures.
      res.set_content("{\"ok\":true}", "application/octet-stream");
    });
    server->Start();
    request.url = server->URL("/ping");
  }
  tq::testing::TempDir dir;
  tq::xnet::testing::TestCert cert;
  std::unique_ptr<LocalServer> server;
  HttpRequest request;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void report(benchmark::State& state, int connectionsBefore) {
  double connections = fixture().server->Connections() - connectionsBefore;
  state.counters["connections"] = connections;
  state.counters["conns_per_req"] = connections / static_cast<double>(state.iterations());
}

void BM_OneTransport(benchmark::State& state) {
  Fixture& f = fixture();
  int before = f.server->Connections();
  Transport transport(TransportSettings{.skipVerify = true});
  for (auto _ : state) {
    auto r = transport.Do(f.request);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  report(state, before);
}
BENCHMARK(BM_OneTransport)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_FreshTransportPerRequest(benchmark::State& state) {
  Fixture& f = fixture();
  int before = f.server->Connections();
  for (auto _ : state) {
    Transport transport(TransportSettings{.skipVerify = true});
    auto r = transport.Do(f.request);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  report(state, before);
}
BENCHMARK(BM_FreshTransportPerRequest)->Iterations(500)->Unit(benchmark::kMicrosecond);

// The floor: one bare libcurl easy handle, reused, no time limits or hooks.
void BM_BareCurlHandle(benchmark::State& state) {
  Fixture& f = fixture();
  int before = f.server->Connections();
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, f.request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");  // as the transport asks
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
  }
  curl_easy_cleanup(h);
  report(state, before);
}
BENCHMARK(BM_BareCurlHandle)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

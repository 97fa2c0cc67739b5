// tq-devapi: the development API server. Serves the service's API from
// memory (optionally kept in a state file) and a download directory, until
// SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <fstream>

#include "lib/config/config.h"
#include "lib/core/text.h"
#include "tools/tq-devapi/server.h"

// Exits with 2 for bad flags, 3 for a missing token, 1 when loading or starting fails, and 0 after
// a stop signal.
int main(int argc, char** argv) {
  using namespace tq;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before any thread starts, because threads inherit the mask. Otherwise a signal could
  // end the process at once instead of reaching sigwait below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  config::Config cfg(config::DefaultIo(argc, argv));
  cfg.Name = "tq-devapi";
  cfg.Version = "1.0.0";
  cfg.Synopsis =
      "the development API server of tq-warden: the service's API from memory, a download directory, "
      "and admin endpoints under /admin";
  cfg.EnvPrefix = "TQ_DEVAPI";
  cfg.Init();
  devapi::ServerOptions opts;
  std::string listen = "127.0.0.1:8480", portFile;
  cfg.Add(listen, "listen", "Address and port to listen on (port 0 picks a free one)");
  cfg.Add(opts.token, "token", "The API token clients must present (32 letters or digits)");
  cfg.Add(opts.downloadDir, "download-dir", "Directory served under /cdn/ as the download endpoint");
  cfg.Add(opts.stateFile, "state-file", "Keep the service's state in this JSON file");
  cfg.Add(opts.tlsCert, "tls-cert", "PEM certificate: serve HTTPS");
  cfg.Add(opts.tlsKey, "tls-key", "PEM private key for --tls-cert");
  cfg.Add(portFile, "port-file", "Write the port listened on into this file");
  int workers = 0;
  cfg.Add(workers, "workers",
          "Connections served at once; 0 for the default (8, or one less than the processors when more). A kept-alive "
          "connection holds its worker until idle for 5s");
  cfg.Add(opts.requestLog, "request-log",
          "Append one line per request answered to this file: time (UTC, milliseconds), method, path, status");
  cfg.Sensitive({"token"});
  if (auto st = cfg.Parse(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 2;
  }
  // Checked while still signed: converted to std::size_t, -1 would become a huge number of
  // workers.
  if (workers < 0) {
    std::fprintf(stderr, "invalid value %d for flag -workers: a non-negative number is expected\n", workers);
    return 2;
  }
  opts.workers = static_cast<std::size_t>(workers);
  if (opts.token.empty()) {
    std::fprintf(stderr, "token flag required\n");
    return 3;
  }
  if (auto st = devapi::CheckToken(opts.token); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 2;
  }
  // The last colon separates the port, so an IPv6 address such as [::1]:8480 splits into [::1] and
  // 8480.
  auto colon = listen.rfind(':');
  auto port = colon == std::string::npos ? core::Fail("parse error") : core::ParseInt(listen.substr(colon + 1), 32);
  if (!port || *port < 0 || *port > 65535) {
    std::fprintf(stderr, "bad listen address %s\n", listen.c_str());
    return 2;
  }
  std::string host = listen.substr(0, colon);
  // Binding wants the bare address, so [::1] becomes ::1; BaseURL puts the brackets back.
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);

  devapi::Server server(opts);
  // Comes before Start, so a failure here ends the program before a port is bound.
  if (auto st = server.Load(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  auto bound = server.Start(host, static_cast<int>(*port));
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().Message().c_str());
    return 1;
  }
  // Written after binding, so with port 0 it holds the port actually picked.
  if (!portFile.empty()) std::ofstream(portFile) << *bound << "\n";
  std::printf("tq-devapi listening on %s\n", server.BaseURL().c_str());
  // Output to a pipe is buffered in blocks; without the flush a waiting parent process would not
  // see the line.
  std::fflush(stdout);
  int sig = 0;
  // Blocks the main thread until one of the two signals arrives, while requests are served on
  // other threads.
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}

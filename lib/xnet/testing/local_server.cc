/*
 * Runs an HTTP or HTTPS server on a loopback port for tests and counts its connections and
 * requests. Start installs the counting hooks, binds, and returns once the accept loop runs on its
 * own thread or a time limit passes; Stop ends the loop and joins that thread. A helper creates
 * the certificate files that the HTTPS form loads.
 */
#include "lib/xnet/testing/local_server.h"

#include <chrono>

#include <fmt/format.h>

#include "testing/subprocess.h"

namespace tq::xnet::testing {

core::Result<TestCert> MakeSelfSignedCert(const std::string& dir) {
  TestCert cert{dir + "/cert.pem", dir + "/key.pem", ""};
  tq::testing::ProcessSpec command({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", cert.keyPath, "-out",
                                    cert.certPath, "-days", "2", "-subj", "/CN=localhost", "-addext",
                                    "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  auto result = tq::testing::RunProcess(command);
  if (result.status != 0) return core::Fail("openssl req failed: " + result.err);
  // The unique_ptr closes the file on return; the PEM text is kept in memory beside the paths.
  auto file = std::unique_ptr<FILE, int (*)(FILE*)>(std::fopen(cert.certPath.c_str(), "rb"), &std::fclose);
  if (!file) return core::Fail("no certificate written");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) cert.certPem.append(buf, n);
  return cert;
}

namespace {

// httplib hands every accepted connection to its task queue; counting the
// hand-overs counts the connections.
class countingQueue : public httplib::TaskQueue {
 public:
  explicit countingQueue(std::shared_ptr<std::atomic<int>> accepted)
      : accepted_(std::move(accepted)), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {}
  void enqueue(std::function<void()> fn) override {
    // Counted before the hand-over, so a connection is already included when its task begins. A
    // kept-alive connection counts once, however many requests it carries.
    ++*accepted_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  // Shared with the LocalServer, because httplib owns the queue and destroys it by its own
  // schedule.
  std::shared_ptr<std::atomic<int>> accepted_;
  httplib::ThreadPool pool_;
};

}  // namespace

LocalServer::LocalServer() : tls_(false), server_(std::make_unique<httplib::Server>()) {}

LocalServer::LocalServer(const TestCert& cert)
    : tls_(true), server_(std::make_unique<httplib::SSLServer>(cert.certPath.c_str(), cert.keyPath.c_str())) {}

LocalServer::~LocalServer() { Stop(); }

void LocalServer::Start() {
  // Many requests per connection: reuse is what several tests look at.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(30);
  // Head and body go out in separate writes; without this the body waits for
  // the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // httplib calls this when it starts listening and takes ownership of the returned queue, hence
  // the plain `new`.
  server_->new_task_queue = [accepted = accepted_] { return new countingQueue(accepted); };
  // Runs on the pool's threads, several at a time, so the counter needs the lock. Unhandled lets
  // the request go on to its normal handler.
  server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    std::lock_guard lock(mu_);
    ++requests_;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Binding here rather than on the thread means the port is known, and clients can connect, as
  // soon as Start returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("LocalServer: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LocalServer::Stop() {
  // Not joinable before Start or after an earlier Stop, so the destructor may call this again.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LocalServer::URL(const std::string& path) const { return URLFor("127.0.0.1", path); }

std::string LocalServer::URLFor(const std::string& host, const std::string& path) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port_, path);
}

int LocalServer::Requests() const {
  // Handlers may still be counting on other threads while a test reads this.
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace tq::xnet::testing

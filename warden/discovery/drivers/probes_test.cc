#include "warden/discovery/drivers/probes.h"

#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq::warden::discovery::drivers {
namespace {

namespace fs = std::filesystem;

std::string verdictText(const BindingsVerdict& v) { return v.first + " | " + (v.second ? v.second->Message() : "ok"); }

TEST(ESProbe, CommandLineAndRestPort) {
  EXPECT_TRUE(ESCommandLine({"java", "-Xms1g", "org.elasticsearch.bootstrap.Elasticsearch", "-d"}));
  EXPECT_FALSE(ESCommandLine({"java", "-jar", "app.jar"}));
  struct restCase {
    const char* bindings;
    const char* verdict;
  } cases[] = {
      {"127.0.0.1:9200,127.0.0.1:9300", "127.0.0.1:9200 | ok"},
      {"127.0.0.1:9300,127.0.0.1:9201", " | REST validation failed"},
      {"127.0.0.1:9200,10.0.0.5:9200", " | multiple REST ports"},
      {"ns1@(127.0.0.1:9200,127.0.0.1:9300)", "ns1@(127.0.0.1:9200) | ok"},
      {"ns1@(127.0.0.1:9300)", " | non-std port in a namespace"},
      {"garbage", " | REST validation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings);
    EXPECT_EQ(verdictText(ESBindings("java", c.bindings)), c.verdict);
  }
}

// A real Redis on a loopback port, started with `extra` arguments (or as
// a Sentinel), ended by its pid.
class redisServer {
 public:
  redisServer(const testing::TempDir& dir, const std::string& name, std::vector<std::string> extra, bool sentinel)
      : port_(testing::FreePort()) {
    const std::string home = dir.File(name);
    fs::create_directories(home);
    std::vector<std::string> args{"/usr/bin/redis-server"};
    if (sentinel) {
      // A Sentinel needs a configuration file it can rewrite.
      const std::string conf = home + "/sentinel.conf";
      std::ofstream(conf) << fmt::format("port {}\nbind 127.0.0.1\ndir {}\n", port_, home);
      args = {"/usr/bin/redis-server", conf, "--sentinel"};
    } else {
      args.insert(args.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                               "no", "--dir", home});
      args.insert(args.end(), extra.begin(), extra.end());
    }
    process_ = std::make_unique<testing::BackgroundProcess>(testing::ProcessSpec(args), home);
    ready_ = testing::Eventually([&] {
      std::string log = testing::ReadFile(home + "/stdout");
      return log.find("Ready to accept connections") != std::string::npos ||
             log.find("Sentinel ID is") != std::string::npos;
    });
  }
  ~redisServer() {
    process_->Signal(15);
    process_->Wait();
  }
  bool Ready() const { return ready_; }
  std::string Binding() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int port_;
  std::unique_ptr<testing::BackgroundProcess> process_;
  bool ready_ = false;
};

TEST(RedisProbe, ServersProtectedServersAndSentinels) {
  if (!fs::exists("/usr/bin/redis-server")) GTEST_SKIP() << "redis-server is not installed";
  testing::TempDir dir("redis-probe");
  redisServer open(dir, "open", {}, false);
  redisServer locked(dir, "locked", {"--requirepass", "s3cret"}, false);
  redisServer sentinel(dir, "sentinel", {}, true);
  ASSERT_TRUE(open.Ready() && locked.Ready() && sentinel.Ready());
  const std::string closed = fmt::format("127.0.0.1:{}", testing::FreePort());

  struct probeCase {
    std::string bindings;
    std::string verdict;
  } cases[] = {
      {open.Binding(), open.Binding() + " | ok"},
      // Wildcards are probed at loopback; the text registered is the one found.
      {"0.0.0.0:" + open.Binding().substr(10), "0.0.0.0:" + open.Binding().substr(10) + " | ok"},
      {locked.Binding(), locked.Binding() + " | ok"},
      {sentinel.Binding(), " | sentinel mode"},
      {closed + "," + open.Binding(), closed + "," + open.Binding() + " | ok"},
      {closed, fmt::format(" | can't connect to {{{}}}: Connection refused", closed)},
      {"", " | can't connect to {}: cannot parse host:port from {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings);
    EXPECT_EQ(verdictText(RedisBindings("redis-server", c.bindings)), c.verdict);
  }
}

// Answers every connection with `greeting`, written in the pieces given
// (a MySQL server's first packet; a split one arrives in two reads).
class greetingServer {
 public:
  explicit greetingServer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    (void)::listen(fd_, 8);
    port_ = ntohs(addr.sin_port);
    serving_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        for (const auto& piece : pieces_) {
          (void)!::write(c, piece.data(), piece.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(c);
      }
    });
  }
  ~greetingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    serving_.join();
    ::close(fd_);
  }
  std::string Binding() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  std::vector<std::string> pieces_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// A MySQL protocol-10 greeting of `size` bytes after its 4-byte header.
std::string mysqlGreeting(size_t size) {
  std::string packet(4 + size, 'x');
  packet[0] = static_cast<char>(size & 0xff);
  packet[1] = static_cast<char>((size >> 8) & 0xff);
  packet[2] = static_cast<char>((size >> 16) & 0xff);
  packet[3] = 0;  // sequence
  packet[4] = 10;
  return packet;
}

class healthServer {
 public:
  explicit healthServer(std::string answer) {
    server_.Get("/debug/health", [answer](const httplib::Request&, httplib::Response& res) {
      if (answer == "redirect") {
        res.set_redirect("/elsewhere");
        return;
      }
      res.set_content(answer, "text/plain");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~healthServer() {
    server_.stop();
    serving_.join();
  }
  std::string Binding() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

TEST(VitessProbe, MySQLGreetingsHealthPagesAndTheValidator) {
  greetingServer whole({mysqlGreeting(60)});
  greetingServer split({mysqlGreeting(60).substr(0, 4), mysqlGreeting(60).substr(4)});
  greetingServer wrongVersion({[] {
    std::string g = mysqlGreeting(60);
    g[4] = 9;
    return g;
  }()});
  greetingServer shortLength({mysqlGreeting(60).substr(0, 30)});
  EXPECT_TRUE(IsMySQL(whole.Binding()));
  EXPECT_TRUE(IsMySQL(split.Binding())) << "the header alone first, the rest in a second read";
  EXPECT_FALSE(IsMySQL(wrongVersion.Binding()));
  EXPECT_FALSE(IsMySQL(shortLength.Binding()));

  healthServer notOk("not ok"), other("hello"), redirect("redirect");
  EXPECT_EQ(IsVitessHTTP(notOk.Binding()), "http://" + notOk.Binding());
  EXPECT_EQ(IsVitessHTTP(other.Binding()), "");
  EXPECT_EQ(IsVitessHTTP(redirect.Binding()), "") << "a redirect is no health page";
  EXPECT_EQ(IsVitessHTTP(whole.Binding()), "") << "a MySQL port is no health page";

  struct vitessCase {
    std::string base, bindings, verdict;
  } cases[] = {
      {"vtgate", whole.Binding() + "," + notOk.Binding(), whole.Binding() + ",http://" + notOk.Binding() + " | ok"},
      {"vttablet", notOk.Binding(), ",http://" + notOk.Binding() + " | ok"},
      {"vtgate", notOk.Binding(), " | unexpected EOF"},
      {"vtgate", whole.Binding() + "," + split.Binding() + "," + notOk.Binding(), " | multiple MySQL bindings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.bindings);
    EXPECT_EQ(verdictText(VitessBindings(c.base, c.bindings)), c.verdict);
  }
}

}  // namespace
}  // namespace tq::warden::discovery::drivers

#include "warden/discovery/drivers/probes.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tq::warden::discovery::drivers

/*
 * Runs the Elasticsearch, Redis, MySQL and Vitess probes and compares their verdicts, as text,
 * with tables of expected ones. The Elasticsearch checks and the greeting reader get plain strings
 * or a fake read function, while the other probes connect to loopback servers: real Redis
 * processes, an HTTP server for health pages, and a scripted socket server that can send broken,
 * oversized, slow or missing answers. Each server picks its own port, so a table is built or
 * filled in after its servers are up. The later tests also count how many bindings were tried and
 * measure how long a probe waited.
 */
#include "warden/discovery/drivers/probes.h"

#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "lib/core/clock.h"
#include "lib/core/text.h"
#include "lib/log/capture.h"
#include "testing/fake_clock.h"
#include "testing/silent_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq::warden::discovery::drivers {
namespace {

namespace fs = std::filesystem;

std::string verdictText(const BindingsVerdict& v) { return v.first + " | " + (v.second ? v.second->Message() : "ok"); }

// Both checks work on text alone, so no server runs here. The very long inputs make sure that size
// changes neither the answer nor the reason given.
TEST(ESProbe, CommandLineAndRestPort) {
  struct commandCase {
    std::vector<std::string> args;
    bool accepted;
  } commands[] = {
      {{"java", "-Xms1g", "org.elasticsearch.bootstrap.Elasticsearch", "-d"}, true},
      {{"java", "-jar", "app.jar"}, false},
      {{}, false},
      {{""}, false},
      // The arguments are joined with spaces: a class name cut in two is
      // not the class name.
      {{"java", "org.elasticsearch.bootstrap.", "Elasticsearch"}, false},
      {{"java", "org.elasticsearch.bootstrap.Elastic", "search"}, false},
      {{"java", "-Dcp=/opt/org.elasticsearch.bootstrap.Elasticsearch.jar"}, true},
      {{"java", std::string(1 << 20, 'x'), "org.elasticsearch.bootstrap.Elasticsearch"}, true},
      {std::vector<std::string>(100000, "org.elasticsearch.bootstrap"), false},
  };
  for (const auto& c : commands) {
    // An empty argument list has no back(), hence the separate label. The cut to 60 characters
    // keeps huge arguments out of a failure message.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back().substr(0, 60));
    EXPECT_EQ(ESCommandLine(c.args), c.accepted);
  }

  struct restCase {
    std::string bindings;
    std::string verdict;
  } cases[] = {
      {"127.0.0.1:9200,127.0.0.1:9300", "127.0.0.1:9200 | ok"},
      {"127.0.0.1:9300,127.0.0.1:9201", " | REST validation failed"},
      {"127.0.0.1:9200,10.0.0.5:9200", " | multiple REST ports"},
      {"ns1@(127.0.0.1:9200,127.0.0.1:9300)", "ns1@(127.0.0.1:9200) | ok"},
      {"ns1@(127.0.0.1:9300)", " | non-std port in a namespace"},
      {"garbage", " | REST validation failed"},
      {"[::1]:9200,[::1]:9300", "[::1]:9200 | ok"},
      {"127.0.0.1:99200,127.0.0.1:9300", " | REST validation failed"},
      {"127.0.0.1:9200,127.0.0.1:", " | REST validation failed"},
      {"ns1@(127.0.0.1:9200", " | REST validation failed"},
      {"@(127.0.0.1:9200)", " | REST validation failed"},
      {"a@(b@(127.0.0.1:9200))", " | REST validation failed"},
      {std::string(1 << 20, ','), " | REST validation failed"},
      {core::Join(std::vector<std::string>(10000, "127.0.0.1:9300"), ","), " | REST validation failed"},
      {core::Join(std::vector<std::string>(10000, "127.0.0.1:9200"), ","), " | multiple REST ports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings.substr(0, 60));
    EXPECT_EQ(verdictText(ESBindings("java", c.bindings)), c.verdict);
  }
}

// A real Redis on a loopback port, started with `extra` arguments (or as
// a Sentinel), ended by its pid.
class redisServer {
 public:
  // Returns once the server has logged that it is up or the wait has run out. The outcome goes to
  // ready_ because a constructor cannot use ASSERT; the test must check Ready() before it probes.
  redisServer(const testing::TempDir& dir, const std::string& name, std::vector<std::string> extra, bool sentinel)
      : port_(testing::FreePort()) {
    const std::string home = dir.File(name);
    // The directory must exist before the configuration file is written into it and before the
    // process starts with it.
    fs::create_directories(home);
    std::vector<std::string> args{"/usr/bin/redis-server"};
    // This branch replaces the whole argument list, so `extra` has no effect on a Sentinel.
    if (sentinel) {
      // A Sentinel needs a configuration file it can rewrite.
      const std::string conf = home + "/sentinel.conf";
      // The stream is a temporary: it is flushed and closed at the end of this statement, so the
      // file is complete before the process below reads it.
      std::ofstream(conf) << fmt::format("port {}\nbind 127.0.0.1\ndir {}\n", port_, home);
      args = {"/usr/bin/redis-server", conf, "--sentinel"};
    } else {
      args.insert(args.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                               "no", "--dir", home});
      args.insert(args.end(), extra.begin(), extra.end());
    }
    process_ = std::make_unique<testing::BackgroundProcess>(testing::ProcessSpec(args), home);
    // A plain server and a Sentinel announce themselves with different lines, and either one ends
    // the wait. Probing earlier could meet a port that still refuses connections.
    ready_ = testing::Eventually([&] {
      std::string log = testing::ReadFile(home + "/stdout");
      return log.find("Ready to accept connections") != std::string::npos ||
             log.find("Sentinel ID is") != std::string::npos;
    });
  }
  // Signal 15 (SIGTERM) asks for a normal exit, and waiting for it keeps the process from still
  // using its directory when the TempDir is removed.
  ~redisServer() {
    process_->Signal(15);
    process_->Wait();
  }
  bool Ready() const { return ready_; }
  std::string Binding() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int port_;
  // Held by pointer because the process can start only once the constructor's body has put its
  // arguments together.
  std::unique_ptr<testing::BackgroundProcess> process_;
  bool ready_ = false;
};

TEST(RedisProbe, ServersProtectedServersAndSentinels) {
  if (!fs::exists("/usr/bin/redis-server")) GTEST_SKIP() << "redis-server is not installed";
  // Declared before the servers, so it is destroyed after them, when their processes have ended.
  testing::TempDir dir("redis-probe");
  redisServer open(dir, "open", {}, false);
  redisServer locked(dir, "locked", {"--requirepass", "s3cret"}, false);
  redisServer sentinel(dir, "sentinel", {}, true);
  ASSERT_TRUE(open.Ready() && locked.Ready() && sentinel.Ready());
  // Nobody listens on this port, so connecting to it is refused at once and the probe goes on to
  // the next binding.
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
      // In a container, the same port here is another server.
      {"4f3c2b1a09f8@(" + open.Binding() + ")", " | can't probe in a namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings);
    EXPECT_EQ(verdictText(RedisBindings("redis-server", c.bindings, Round())), c.verdict);
  }
}

// A loopback server that plays the same script on every connection, one
// connection at a time: each step may first wait for the client to say
// something (one read), then writes its bytes; then the server closes, or
// holds the connection silently until the client closes it.
class scriptedServer {
 public:
  struct step {
    bool awaitClient = false;
    std::string send;
  };
  // With close, a client waiting for more reads the end of the stream, which the Redis probe
  // reports as "EOF". With hold, nothing more arrives, so the client's own time limit has to end
  // its wait.
  enum class after { close, hold };

  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: the connection waits in the backlog until it is accepted.
  explicit scriptedServer(std::vector<step> script, after end = after::close) : script_(std::move(script)), end_(end) {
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
        // The destructor's shutdown makes accept4 fail, which ends the loop. A connection accepted
        // just as the server stops is closed without playing the script.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        play(c);
        ::close(c);
      }
    });
  }
  // A script of steps that each write one piece, without waiting.
  static std::vector<step> Pieces(const std::vector<std::string>& pieces) {
    // No step waits for the client, which suits a protocol where the server speaks first, as
    // MySQL's does.
    std::vector<step> script;
    for (const auto& p : pieces) script.push_back({false, p});
    return script;
  }
  ~scriptedServer() {
    // The flag is set first, so that a script in progress stops at its next check, within about 50
    // ms while it polls. The shutdown then wakes a blocked accept4, and the descriptor is closed
    // only after the join, so the thread cannot use a number that has been given to another file.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    serving_.join();
    ::close(fd_);
  }
  std::string Binding() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  // Waits for one read of what the client sends; false when the client
  // closed, nothing came within a second, or the server is stopping.
  bool await(int c) {
    // 20 turns of 50 ms make the second; short turns let the loop notice stop_ soon.
    for (int i = 0; i < 20 && !stop_; ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) == 0) continue;
      char buf[4096];
      // One read takes whatever has arrived and drops it: the script answers that the client
      // spoke, not what it said.
      return ::recv(c, buf, sizeof buf, 0) > 0;
    }
    return false;
  }
  void play(int c) {
    // Only later pieces are delayed, so a greeting's first bytes go out as soon as the connection
    // is accepted.
    bool first = true;
    for (const auto& s : script_) {
      if (s.awaitClient && !await(c)) return;
      // Pieces written one after the other arrive in separate reads.
      if (!first && !s.awaitClient) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      first = false;
      // The client may have given up and closed already, for instance after reading 64 KiB of a 1
      // MiB reply. MSG_NOSIGNAL turns that into an error here instead of a SIGPIPE that would end
      // the test program. Sending an empty piece returns 0 and counts as success.
      if (::send(c, s.send.data(), s.send.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (end_ == after::close) return;
    // Held until the client goes (a read of 0) or the server stops; at most a minute.
    for (int i = 0; i < 1200 && !stop_; ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) == 0) continue;
      char buf[4096];
      if (::recv(c, buf, sizeof buf, 0) <= 0) return;
    }
  }

  std::vector<step> script_;
  after end_;
  int fd_ = -1, port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// A MySQL protocol-10 greeting of `size` bytes after its 4-byte header.
std::string mysqlGreeting(size_t size) {
  // `size` must be at least 1, since the protocol version takes the first byte after the header.
  // The rest is filler that the greeting check does not look at.
  std::string packet(4 + size, 'x');
  // The length is little-endian: 1020 is 0x3fc, so the three bytes are 0xfc, 0x03 and 0x00. With a
  // sequence byte of 0, the four header bytes read as one number give exactly `size`.
  packet[0] = static_cast<char>(size & 0xff);
  packet[1] = static_cast<char>((size >> 8) & 0xff);
  packet[2] = static_cast<char>((size >> 16) & 0xff);
  packet[3] = 0;  // sequence
  packet[4] = 10;
  return packet;
}

// Serves one fixed answer at /debug/health from its own thread. The answer "redirect" is special:
// it sends a redirect instead of a page with that text.
class healthServer {
 public:
  explicit healthServer(std::string answer) {
    // The handler keeps its own copy of `answer`, since it runs on the server's threads after the
    // constructor has returned.
    server_.Get("/debug/health", [answer](const httplib::Request&, httplib::Response& res) {
      if (answer == "redirect") {
        res.set_redirect("/elsewhere");
        return;
      }
      res.set_content(answer, "text/plain");
    });
    // One request per connection, so that no idle connection keeps a worker busy when the server
    // stops.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to about a second for the server to run, because a stop() that comes earlier may
    // have no effect and the destructor's join would then hang.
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

// Checks the two single probes first, then the validator that combines them. The servers replay
// their answer on every connection, so the same binding can be asked several times.
TEST(VitessProbe, MySQLGreetingsHealthPagesAndTheValidator) {
  scriptedServer whole(scriptedServer::Pieces({mysqlGreeting(60)}));
  // The first read brings 4 bytes that announce 60, which lies within 21 to 1024, so the reader
  // asks once more and gets the rest.
  scriptedServer split(scriptedServer::Pieces({mysqlGreeting(60).substr(0, 4), mysqlGreeting(60).substr(4)}));
  scriptedServer wrongVersion(scriptedServer::Pieces({[] {
    std::string g = mysqlGreeting(60);
    g[4] = 9;
    return g;
  }()}));
  // The header announces 60 bytes but only 30 - 4 = 26 follow it, so the packet is not one whole
  // greeting.
  scriptedServer shortLength(scriptedServer::Pieces({mysqlGreeting(60).substr(0, 30)}));
  EXPECT_TRUE(IsMySQL(whole.Binding()));
  EXPECT_TRUE(IsMySQL(split.Binding())) << "the header alone first, the rest in a second read";
  EXPECT_FALSE(IsMySQL(wrongVersion.Binding()));
  EXPECT_FALSE(IsMySQL(shortLength.Binding()));

  healthServer notOk("not ok"), other("hello"), redirect("redirect");
  EXPECT_EQ(IsVitessHTTP(notOk.Binding()), "http://" + notOk.Binding());
  EXPECT_EQ(IsVitessHTTP(other.Binding()), "");
  EXPECT_EQ(IsVitessHTTP(redirect.Binding()), "") << "a redirect is no health page";
  EXPECT_EQ(IsVitessHTTP(whole.Binding()), "") << "a MySQL port is no health page";

  // A vtgate needs one binding of each kind. A vttablet is not asked for MySQL at all, so its
  // verdict starts with the bare comma. Two greetings refuse the process as soon as the second is
  // seen, before the health page is asked.
  struct vitessCase {
    std::string base, bindings, verdict;
  } cases[] = {
      {"vtgate", whole.Binding() + "," + notOk.Binding(), whole.Binding() + ",http://" + notOk.Binding() + " | ok"},
      {"vttablet", notOk.Binding(), ",http://" + notOk.Binding() + " | ok"},
      {"vtgate", notOk.Binding(), " | unexpected EOF"},
      {"vtgate", whole.Binding() + "," + split.Binding() + "," + notOk.Binding(), " | multiple MySQL bindings"},
      {"vtgate", "netns-4026532174@(" + whole.Binding() + "," + notOk.Binding() + ")", " | can't probe in a namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.bindings);
    EXPECT_EQ(verdictText(VitessBindings(c.base, c.bindings, Round())), c.verdict);
  }
}

// Feeds ReadMySQLGreeting from a list instead of a socket, so that the split between reads is
// exact and does not depend on timing.
TEST(MySQLGreeting, ReadsOfAServersFirstBytes) {
  const std::string greeting = mysqlGreeting(60);
  auto withByte = [](std::string packet, size_t at, char value) {
    packet[at] = value;
    return packet;
  };
  // The limits count the header: 4 + 17 = 21 bytes is the smallest greeting and 4 + 1020 = 1024
  // fills the buffer. With 1021 announced, only 1020 bytes fit after the header, so the lengths
  // differ. Sequence number 1 adds 2^24 to the announced length. The names of the last two cases
  // give whole packet sizes: their headers say 16, too small for a second read, and 1021, which
  // gets one but does not fit.
  struct greetingCase {
    const char* name;
    std::vector<std::optional<std::string>> reads;  // none: the read fails
    bool greets;
  } cases[] = {
      {"whole", {greeting}, true},
      {"header alone, then the rest", {greeting.substr(0, 4), greeting.substr(4)}, true},
      {"smallest", {mysqlGreeting(17)}, true},
      {"largest that fits the buffer", {mysqlGreeting(1020)}, true},
      {"header alone, then the largest rest", {mysqlGreeting(1020).substr(0, 4), mysqlGreeting(1020).substr(4)}, true},
      {"too short", {mysqlGreeting(16)}, false},
      {"larger than the buffer", {mysqlGreeting(1021)}, false},
      {"protocol 9", {withByte(greeting, 4, 9)}, false},
      {"sequence number 1", {withByte(greeting, 3, 1)}, false},
      {"a byte more than announced", {greeting + "x"}, false},
      {"a byte less than announced", {greeting.substr(0, greeting.size() - 1)}, false},
      {"length of 2^24 - 1", {withByte(withByte(withByte(greeting, 0, '\xff'), 1, '\xff'), 2, '\xff')}, false},
      {"three bytes", {greeting.substr(0, 3)}, false},
      {"nothing: the peer closed", {""}, false},
      {"the first read fails", {std::nullopt}, false},
      {"header alone, then the peer closed", {greeting.substr(0, 4), ""}, false},
      {"header alone, then the read fails", {greeting.substr(0, 4), std::nullopt}, false},
      // Only a header alone earns a second read, and only one.
      {"rest in two more reads", {greeting.substr(0, 4), greeting.substr(4, 30), greeting.substr(34)}, false},
      {"first read cut elsewhere", {greeting.substr(0, 5), greeting.substr(5)}, false},
      {"header alone announcing 20", {mysqlGreeting(16).substr(0, 4), mysqlGreeting(16).substr(4)}, false},
      {"header alone announcing 1025", {mysqlGreeting(1021).substr(0, 4), mysqlGreeting(1021).substr(4)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    bool greets = ReadMySQLGreeting([&](char* into, size_t size) -> core::Result<size_t> {
      // A read beyond the end of the list fails like a scripted failure, so a reader that asks too
      // often gets an error and not an index out of range.
      if (next == c.reads.size() || !c.reads[next]) return core::Fail("read failed");
      const std::string& piece = *c.reads[next++];
      // Each read uses up its whole piece: bytes beyond `size` are dropped, as for the 1025-byte
      // packet read into 1024. An empty piece returns 0, which means that the peer closed.
      const size_t n = std::min(size, piece.size());
      std::copy_n(piece.data(), n, into);
      return n;
    });
    EXPECT_EQ(greets, c.greets);
  }
}

TEST(RedisProbe, MalformedTruncatedAndOversizedReplies) {
  using step = scriptedServer::step;
  // 16 times the 64 KiB that the probe accepts for one reply, so the probe gives up on size long
  // before the end.
  const std::string mib(1 << 20, 'x');
  // The verdicts are fmt patterns: "{b}" becomes the binding, and "{{{b}}}" the binding within
  // braces. The array case is refused for its announced count, which is above 64, before any
  // element arrives.
  struct replyCase {
    const char* name;
    std::vector<step> script;  // each step answers one command
    std::string verdict;       // with "{b}" for the binding
  } cases[] = {
      {"closes without answering", {{true, ""}}, " | can't connect to {{{b}}}: EOF"},
      {"garbage", {{true, "hello\r\n"}}, " | can't connect to {{{b}}}: Protocol error, got \"h\" as reply type byte"},
      {"truncated", {{true, "+PO"}}, " | can't connect to {{{b}}}: EOF"},
      {"truncated bulk", {{true, "$10\r\nPON"}}, " | can't connect to {{{b}}}: EOF"},
      {"bulk length out of range",
       {{true, "$99999999999999999999\r\nPONG\r\n"}},
       " | can't connect to {{{b}}}: Bad bulk string length"},
      {"oversized bulk", {{true, "$100000000\r\n" + mib}}, " | can't connect to {{{b}}}: reply too large"},
      {"oversized status line", {{true, "+" + mib}}, " | can't connect to {{{b}}}: reply too large"},
      {"oversized error line", {{true, "-" + mib}}, " | can't connect to {{{b}}}: reply too large"},
      {"array of 2^31 - 1 elements", {{true, "*2147483647\r\n"}}, " | can't connect to {{{b}}}: reply too large"},
      {"nested too deep",
       {{true, "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"}},
       " | can't connect to {{{b}}}: No support for nested multi bulk replies with depth > 7"},
      // An error inside an array is no error reply.
      {"nested error, then ECHO",
       {{true, "*1\r\n-ERR Authentication required\r\n"}, {true, "$4\r\nblah\r\n"}},
       "{b} | ok"},
      {"refuses PING, as a protected server does", {{true, "-ERR operation not permitted\r\n"}}, "{b} | ok"},
      // A broken answer to ECHO leaves the error as it was.
      {"garbage to ECHO", {{true, "+PONG\r\n"}, {true, "!!!\r\n"}}, " | unexpected EOF"},
      {"oversized ECHO", {{true, "+PONG\r\n"}, {true, "$100000000\r\n" + mib}}, " | unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer server(c.script);
    // Five seconds are far more than a loopback answer needs, so the verdict comes from the reply
    // and not from the time limit.
    EXPECT_EQ(verdictText(RedisBindingsWithin(std::chrono::seconds(5), "redis-server", server.Binding(), Round())),
              fmt::format(fmt::runtime(c.verdict), fmt::arg("b", server.Binding())));
  }
}

// A process listening on many ports costs a few probes at most: the probe
// stops at the first binding where the server says anything at all (its
// other bindings would say the same), and after kMaxRedisProbes silent ones.
TEST(RedisProbe, StopsAtTheFirstAnswerOrAfterAFewSilentBindings) {
  using tq::testing::SilentServer;
  scriptedServer garbage({{true, "hello\r\n"}});
  // This error holds neither of the texts taken for a protected Redis, so the binding is refused.
  // It is still an answer, and the probe stops there.
  scriptedServer refusing({{true, "-ERR DENIED not for you\r\n"}});
  scriptedServer sentinel({{true, "+PONG\r\n"}, {true, "-ERR unknown command 'ECHO'\r\n"}});
  scriptedServer open({{true, "+PONG\r\n"}, {true, "$4\r\nblah\r\n"}});
  // Bindings and verdicts are functions because the silent server's ports are known only once the
  // loop has created it. With a dozen silent ports, the error names the third binding, the last
  // one tried.
  struct boundCase {
    const char* name;
    int silentPorts;
    std::function<std::string(const SilentServer& silent)> bindings;
    int accepted;  // by the silent server
    // The verdict's start ("ok": accepted).
    std::function<std::string(const SilentServer& silent)> verdict;
  } cases[] = {
      {"a dozen silent ports", 12, [](const SilentServer& s) { return s.Bindings(); }, kMaxRedisProbes,
       [](const SilentServer& s) { return " | can't connect to {" + s.EachBinding().at(kMaxRedisProbes - 1) + "}: "; }},
      {"silent, then a Redis", 1, [&](const SilentServer& s) { return s.Bindings() + "," + open.Binding(); }, 1,
       [](const SilentServer&) { return "ok"; }},
      {"garbage first", 1, [&](const SilentServer& s) { return garbage.Binding() + "," + s.Bindings(); }, 0,
       [&](const SilentServer&) { return " | can't connect to {" + garbage.Binding() + "}: Protocol error"; }},
      {"PING refused first", 1, [&](const SilentServer& s) { return refusing.Binding() + "," + s.Bindings(); }, 0,
       [&](const SilentServer&) { return " | can't connect to {" + refusing.Binding() + "}: ERR DENIED not for you"; }},
      {"a Sentinel first", 1, [&](const SilentServer& s) { return sentinel.Binding() + "," + s.Bindings(); }, 0,
       [](const SilentServer&) { return " | sentinel mode"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each connection is closed at once: the probes end without waiting,
    // with "EOF" or a reset.
    SilentServer silent(c.silentPorts, SilentServer::Then::kClose);
    const std::string bindings = c.bindings(silent);
    const std::string verdict =
        verdictText(RedisBindingsWithin(std::chrono::seconds(5), "redis-server", bindings, Round()));
    const std::string want = c.verdict(silent);
    if (want == "ok") {
      EXPECT_EQ(verdict, bindings + " | ok");
    } else {
      // Only the start is compared, since the end of the message depends on how the closed
      // connection shows itself.
      EXPECT_EQ(verdict.substr(0, want.size()), want) << verdict;
    }
    // The server may count a connection a little after the probe has finished with it, so the test
    // first waits for the expected number. The exact comparison that follows then catches a probe
    // that tried too many.
    EXPECT_TRUE(tq::testing::Eventually([&] { return silent.Accepted() >= c.accepted; }));
    EXPECT_EQ(silent.Accepted(), c.accepted);
  }
}

// A probe's wait ends with its round, long before the probe's own limit.
TEST(RedisProbe, TheRoundsEndCutsAWaitShort) {
  using tq::testing::SilentServer;
  // The two ways a round can end: its time budget runs out on the fake clock, or the process is
  // stopping.
  struct cutCase {
    const char* name;
    std::function<void(tq::testing::FakeClock&, core::Notification& stopping)> end;
  } cases[] = {
      {"out of time", [](tq::testing::FakeClock& clock, core::Notification&) { clock.Advance(kRoundBudget); }},
      {"stopping", [](tq::testing::FakeClock&, core::Notification& stopping) { stopping.Fire(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer silent(12, SilentServer::Then::kHold);
    tq::testing::FakeClock clock;
    core::Notification stopping, done;
    const Round round(clock.After(kRoundBudget), stopping, nullptr);
    BindingsVerdict v;
    // Declared after everything its thread uses, so when a failed ASSERT leaves the loop early,
    // the jthread is joined before those objects are destroyed.
    std::jthread probe([&] {
      v = RedisBindings("redis-server", silent.Bindings(), round);
      done.Fire();
    });
    // One accepted connection shows that the probe has reached the first binding, whose server
    // will stay silent. Ending the round earlier would test only the check made before a binding
    // is tried.
    ASSERT_TRUE(tq::testing::Eventually([&] { return silent.Accepted() == 1; }));
    // The probe looks at the round every 50 ms while it waits, so it should finish almost at once.
    // The wait below runs on the real clock and allows 5 of the probe's 10 seconds.
    c.end(clock, stopping);
    // Well below the probe's own limit.
    ASSERT_TRUE(done.WaitFor(core::SystemClock(), kRedisProbeLimit / 2));
    EXPECT_EQ(verdictText(v), " | discovery round cut short");
    EXPECT_EQ(silent.Accepted(), 1) << "no binding is tried after the round's end";
  }
}

// An HTTP answer: status line, headers, blank line, body.
std::string httpAnswer(const std::string& status, const std::string& headers, const std::string& body) {
  // `headers` is empty or whole lines that each end in "\r\n", because the next header follows it
  // directly.
  return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

TEST(VitessProbe, HealthPagesOtherThanOkOrNotOk) {
  const std::string big(1 << 20, 'o');
  auto length = [](const std::string& body) { return fmt::format("Content-Length: {}\r\n", body.size()); };
  // Every refusal returns the same empty string, so `why` looks in the debug log for the reason.
  // The body must match to the byte, and the status must be 200 even when the body is "ok". The 1
  // MiB pages exceed the 64 KiB body limit, with or without an announced length.
  struct pageCase {
    std::string name, answer;
    bool vitess;
    std::string why;  // in the debug line of a refusal
  } cases[] = {
      {"ok", httpAnswer("200 OK", length("ok"), "ok"), true, ""},
      {"ok in chunks", httpAnswer("200 OK", "Transfer-Encoding: chunked\r\n", "1\r\no\r\n1\r\nk\r\n0\r\n\r\n"), true,
       ""},
      {"OK", httpAnswer("200 OK", length("OK"), "OK"), false, "unexpected response"},
      {"ok and a newline", httpAnswer("200 OK", length("ok\n"), "ok\n"), false, "unexpected response"},
      {"not ok and a space", httpAnswer("200 OK", length("not ok "), "not ok "), false, "unexpected response"},
      {"empty", httpAnswer("200 OK", length(""), ""), false, "empty body"},
      {"not found", httpAnswer("404 Not Found", length("ok"), "ok"), false, "HTTP 404"},
      {"server error", httpAnswer("500 Internal Server Error", length("not ok"), "not ok"), false, "HTTP 500"},
      {"oversized", httpAnswer("200 OK", length(big), big), false, "larger than"},
      {"oversized, unannounced", httpAnswer("200 OK", "", big), false, "larger than"},
      {"truncated", httpAnswer("200 OK", "Content-Length: 10\r\n", "ok"), false, "could not connect"},
      {"oversized header", httpAnswer("200 OK", "X-Big: " + big + "\r\n" + length("ok"), "ok"), false,
       "could not connect"},
      {"no HTTP at all", "ok\r\n\r\n", false, "could not connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer server({{true, c.answer}});
    // Must exist before the probe runs, and at debug level, because the refusals are logged with
    // Debugf.
    log::ScopedCapture logged(static_cast<int>(log::LogLevel::Debug));
    EXPECT_EQ(IsVitessHTTP(server.Binding()), c.vitess ? "http://" + server.Binding() : "");
    if (!c.vitess) {
      EXPECT_NE(logged.Text().find(c.why), std::string::npos) << logged.Text();
    }
  }
}

// A server that accepts and then says nothing, or too little, costs a probe
// its time limit and no more.
TEST(ProbeTimeBound, ServersThatAcceptAndFallSilent) {
  using step = scriptedServer::step;
  using after = scriptedServer::after;
  const auto redisLimit = std::chrono::milliseconds(300);
  // Repeats kVitessProbeLimit, which is private to the probes' source file; the two must change
  // together.
  const auto vitessLimit = std::chrono::milliseconds(500);
  std::vector<step> trickle{{true, "+"}};
  // 100 pieces sent 20 ms apart take about 2 seconds. No single read waits as long as 300 ms, so
  // only a deadline for the whole reply can end this probe in time.
  for (int i = 0; i < 100; ++i) trickle.push_back({false, "P"});
  // `limit` is the longest wait the probe may add up to. After an answered PING, ECHO has a
  // deadline of its own, which is why that case allows twice the limit.
  struct silentCase {
    const char* name;
    std::vector<step> script;
    std::function<std::string(const std::string& binding)> probe;
    std::chrono::milliseconds limit;
    std::string outcome;  // with "{b}" for the binding
  } cases[] = {
      {"MySQL, silent", {}, [](const std::string& b) { return IsMySQL(b) ? "mysql" : "no"; }, vitessLimit, "no"},
      {"MySQL, a header alone", scriptedServer::Pieces({mysqlGreeting(60).substr(0, 4)}),
       [](const std::string& b) { return IsMySQL(b) ? "mysql" : "no"; }, vitessLimit, "no"},
      {"Vitess health page, silent", {}, [](const std::string& b) { return IsVitessHTTP(b); }, vitessLimit, ""},
      {"Vitess health page, a head alone",
       {{true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"}},
       [](const std::string& b) { return IsVitessHTTP(b); },
       vitessLimit,
       ""},
      {"Redis, silent",
       {},
       [&](const std::string& b) { return verdictText(RedisBindingsWithin(redisLimit, "redis-server", b, Round())); },
       redisLimit,
       " | can't connect to {{{b}}}: read: i/o timeout"},
      // Each byte comes well within the limit; the reply as a whole does not.
      {"Redis, a byte at a time", trickle,
       [&](const std::string& b) { return verdictText(RedisBindingsWithin(redisLimit, "redis-server", b, Round())); },
       redisLimit, " | can't connect to {{{b}}}: read: i/o timeout"},
      {"Redis, silent after PING",
       {{true, "+PONG\r\n"}},
       [&](const std::string& b) { return verdictText(RedisBindingsWithin(redisLimit, "redis-server", b, Round())); },
       2 * redisLimit,
       " | unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holding the connection leaves the probe's own limit as the only thing that can end the wait;
    // a close would end it early with "EOF".
    scriptedServer server(c.script, after::hold);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.probe(server.Binding()), fmt::format(fmt::runtime(c.outcome), fmt::arg("b", server.Binding())));
    // The extra 400 ms leave room for a busy machine and still tell a bounded wait from the
    // trickle's 2 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + std::chrono::milliseconds(400));
  }
}

}  // namespace
}  // namespace tq::warden::discovery::drivers

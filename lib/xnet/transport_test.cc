/*
 * Drives Transport::Do against loopback servers and checks the answers, the bytes on the wire, the
 * error texts, the log lines and the connection counts. TransportTest serves fixed paths over
 * plain HTTP and TLS from a LocalServer pair that is new for each test, while the certificate is
 * made once for the suite. RawServer records requests exactly as they arrive, and ScriptedServer
 * handlers play peers that stall, are gone or send hostile bytes. Time limits are shortened to 300
 * ms and checked by error text, some also by elapsed time, so a limit that fires late or under
 * another name fails the test.
 */
#include "lib/xnet/transport.h"

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/log/capture.h"
#include "lib/xnet/ca_bundle.h"
#include "lib/xnet/resolver.h"
#include "lib/xnet/testing/fake_servers.h"
#include "lib/xnet/testing/local_server.h"
#include "lib/xnet/testing/proxies.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::xnet {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using xnet::testing::LocalServer;
using xnet::testing::ReadUntilClosed;
using xnet::testing::ScriptedServer;

// Packs the text with a single deflate call. The result depends on the input alone, so a test can
// call this again and compare the bytes with what a server sent.
std::string gzipped(const std::string& text) {
  z_stream z{};
  // Window bits 31 are 15 (a 32 KiB window) plus 16, which tells zlib to write a gzip header and
  // trailer instead of the zlib ones.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for the smaller zlib wrapper, so 32 bytes are added for the gzip one. The
  // room must suffice, since deflate is called once and its result is not looked at.
  std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `total` zero bytes, gzip-compressed a piece at a time: 64 MiB make about
// 64 KiB on the wire.
std::string gzippedZeros(std::size_t total) {
  // Feeds the same 64 KiB block of zeros again and again, so the unpacked size is never held in
  // memory: 64 MiB take 1024 rounds of the outer loop.
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  const std::string zeros(std::size_t{1} << 16, '\0');
  std::string out;
  char buf[1 << 14];
  for (std::size_t left = total;;) {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    // Z_FINISH goes with the last piece and writes the gzip trailer. A total of 0 also gets here,
    // with an empty piece, and gives a valid empty gzip stream.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means deflate may hold more, so it is called again until it leaves
    // room. Moving on earlier would replace next_in while input is still unread.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// One request as it arrived on the wire.
struct RawRequest {
  // The head runs from the request line to the last header with its line end, without the blank
  // line, so every header can be matched together with its "\r\n".
  std::string head, body;
};

// Reads requests off a connection and answers each with "200 OK" and "ok",
// keeping what it read.
class RawServer {
 public:
  // The handler uses the mutex and the request list, so server_ is declared after both: it is
  // built last and destroyed first.
  RawServer() : server_([this](Conn& c) { serve(c); }) {}
  std::string URL(const std::string& path) const { return "http://" + server_.Addr() + path; }
  // Returns a copy taken under the lock, because the handler may be appending from another thread.
  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection until the client closes it or a read or write fails. The buffer lives
  // across requests, because a read may bring in bytes of the next one. A request cut off halfway
  // is dropped without being recorded.
  void serve(Conn& c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        auto n = c.Read(chunk, sizeof chunk);
        if (!n || *n == 0) return;
        buf.append(chunk, *n);
      }
      // `end` is where the blank line's "\r\n\r\n" starts. For "GET / HTTP/1.1" without headers it
      // is 14: the head is the first 16 bytes and the body starts at 18.
      RawRequest r{buf.substr(0, end + 2), ""};
      size_t length = 0;
      // The match is case-sensitive and relies on the client's spelling. 16 is the length of
      // "Content-Length: ", and stoul stops at the carriage return. Without the header the body
      // counts as empty.
      if (size_t at = r.head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(r.head.substr(at + 16));
      }
      while (buf.size() < end + 4 + length) {
        char chunk[4096];
        auto n = c.Read(chunk, sizeof chunk);
        if (!n || *n == 0) return;
        buf.append(chunk, *n);
      }
      r.body = buf.substr(end + 4, length);
      // Removes just this request, so bytes already read beyond it become the start of the next.
      buf.erase(0, end + 4 + length);
      {
        // Recorded before the answer is written: once Do has returned, the test can take
        // Requests().back() as the request it just made.
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      // sizeof counts the closing NUL, hence the minus one below. Content-Length lets the client
      // see the end of the answer while the connection stays open for the next request.
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (!c.WriteAll(answer, sizeof answer - 1)) return;
    }
  }

  std::mutex mu_;
  std::vector<RawRequest> requests_;
  ScriptedServer server_;
};

class TransportTest : public ::testing::Test {
 protected:
  // Runs before any fixture object exists, which https_ relies on: its initialiser dereferences
  // cert_.
  static void SetUpTestSuite() {
    dir_ = new tq::testing::TempDir;
    auto cert = xnet::testing::MakeSelfSignedCert(dir_->Path());
    ASSERT_OK(cert);
    cert_ = new xnet::testing::TestCert(*cert);
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete dir_;
  }

  void SetUp() override {
    for (LocalServer* s : {&http_, &https_}) {
      auto& h = s->Http();
      h.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        // Two values under one name, to check that repeated headers are all kept and that a lookup
        // by name gives the first.
        res.set_header("X-Test", "a");
        res.set_header("X-Test", "b");
        res.set_content("hello world", "application/x-tq");
      });
      h.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no", "application/x-tq");
      });
      h.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
      h.Get("/gzip", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        // Echoes the Accept-Encoding that arrived, so a test can see what the transport asked for
        // on its own account.
        res.set_header("X-Asked", req.get_header_value("Accept-Encoding"));
        res.set_content(gzipped("compressed text"), "application/octet-stream");
      });
      h.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
      });
      h.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb(), "application/json");
      });
      s->Start();
    }
  }

  // 64 MiB of zeros in about 64 KiB of gzip, made once.
  static const std::string& bomb() {
    // A function-local static is initialised once even when handlers on several threads ask for it
    // at the same time.
    static const std::string packed = gzippedZeros(std::size_t{64} << 20);
    return packed;
  }

  static inline tq::testing::TempDir* dir_ = nullptr;
  static inline xnet::testing::TestCert* cert_ = nullptr;
  LocalServer http_;
  LocalServer https_{*cert_};
};

TEST_F(TransportTest, AnswerHeadAndBody) {
  Transport t;
  auto r = t.Do(get(http_.URL("/hello")));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->contentLength, 11);
  EXPECT_EQ(r->Header("x-test"), "a");
  EXPECT_EQ(r->headers.count("X-Test"), 2u);
  EXPECT_EQ(r->Header("Content-Type"), "application/x-tq");
  // bytesSent counts body bytes, not the request line and headers, so a plain GET reports 0.
  EXPECT_EQ(r->bytesSent, 0);
}

TEST_F(TransportTest, StatusesAreAnswersAndRedirectsAreNotFollowed) {
  Transport t;
  auto missing = t.Do(get(http_.URL("/missing")));
  ASSERT_OK(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->statusText, "404 Not Found");
  EXPECT_EQ(missing->body, "no");

  // The server's own count is what proves the redirect was left alone: following it to /hello
  // would have added two requests, not one.
  int before = http_.Requests();
  auto moved = t.Do(get(http_.URL("/moved")));
  ASSERT_OK(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->Header("Location"), "/hello");
  EXPECT_EQ(http_.Requests(), before + 1);
}

TEST_F(TransportTest, HeadRequest) {
  Transport t;
  HttpRequest r = get(http_.URL("/hello"));
  r.method = "HEAD";
  auto head = t.Do(r);
  ASSERT_OK(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // The length the server announced for the 11 bytes of "hello world" is reported although no body
  // comes with a HEAD answer.
  EXPECT_EQ(head->contentLength, 11);
}

TEST(TransportWire, MethodsBodiesAndHeaders) {
  RawServer server;
  Transport t;
  // hasBody and the method together decide about Content-Length, not the body text: an empty body
  // that is present sends 0, a POST without one sends 0 as well, and GET, DELETE and PURGE without
  // one send no such header.
  struct Case {
    std::string method;
    bool hasBody;
    std::string body;
    std::string contentLength;  // "" when none is sent
  } cases[] = {
      {"POST", true, "abc", "3"}, {"PUT", true, "{}", "2"},   {"GET", true, "{}", "2"},
      {"DELETE", false, "", ""},  {"DELETE", true, "x", "1"}, {"PATCH", true, "", "0"},
      {"POST", false, "", "0"},   {"PURGE", false, "", ""},   {"GET", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    HttpRequest r = get(server.URL("/api/v2/x?y=1"));
    r.method = c.method;
    r.hasBody = c.hasBody;
    r.body = c.body;
    auto answer = t.Do(r);
    ASSERT_OK(answer);
    EXPECT_EQ(answer->body, "ok");
    EXPECT_EQ(answer->bytesSent, static_cast<std::int64_t>(c.body.size()));
    RawRequest seen = server.Requests().back();
    EXPECT_THAT(seen.head, StartsWith(c.method + " /api/v2/x?y=1 HTTP/1.1\r\n"));
    EXPECT_EQ(seen.body, c.body);
    if (c.contentLength.empty()) {
      EXPECT_THAT(seen.head, Not(HasSubstr("Content-Length")));
    } else {
      EXPECT_THAT(seen.head, HasSubstr("Content-Length: " + c.contentLength + "\r\n"));
    }
    // Nothing the caller did not ask for.
    EXPECT_THAT(seen.head, Not(HasSubstr("Content-Type")));
    EXPECT_THAT(seen.head, Not(HasSubstr("Expect")));
    EXPECT_THAT(seen.head, Not(HasSubstr("Accept:")));
  }

  HttpRequest r = get(server.URL("/"));
  r.method = "POST";
  r.hasBody = true;
  r.body = std::string(4096, 'b');  // large enough for libcurl's 100-continue habit
  r.headers.emplace("Content-Type", "application/json");
  r.headers.emplace("Authorization", "Bearer t");
  // libcurl drops a header given as "Name:" with nothing after it, so an empty value needs its
  // special form to reach the wire as "X-Empty:".
  r.headers.emplace("X-Empty", "");
  ASSERT_OK(t.Do(r));
  RawRequest seen = server.Requests().back();
  EXPECT_THAT(seen.head,
              AllOf(HasSubstr("Content-Type: application/json\r\n"), HasSubstr("Authorization: Bearer t\r\n"),
                    HasSubstr("X-Empty:\r\n"), Not(HasSubstr("Expect"))));
  EXPECT_EQ(seen.body.size(), 4096u);
}

TEST_F(TransportTest, GzipAnswersAreDecoded) {
  Transport t;
  auto decoded = t.Do(get(http_.URL("/gzip")));
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->body, "compressed text");
  // Once the body is decoded, the announced length and Content-Encoding no longer describe it, so
  // the length becomes -1 (unknown) and the header is removed.
  EXPECT_EQ(decoded->contentLength, -1);
  EXPECT_EQ(decoded->Header("Content-Encoding"), "");
  EXPECT_EQ(decoded->Header("X-Asked"), "gzip");

  // A caller that asks for an encoding itself gets the bytes as sent.
  HttpRequest own = get(http_.URL("/gzip"));
  own.headers.emplace("Accept-Encoding", "gzip");
  auto raw = t.Do(own);
  ASSERT_OK(raw);
  EXPECT_EQ(raw->body, gzipped("compressed text"));
  EXPECT_EQ(raw->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(raw->contentLength, static_cast<std::int64_t>(raw->body.size()));
}

TEST_F(TransportTest, StreamedBodies) {
  Transport t;
  HttpRequest r = get(http_.URL("/big"));
  std::size_t total = 0;
  int pieces = 0;
  r.onBody = [&](const char* data, std::size_t size) -> core::Status {
    total += size;
    ++pieces;
    if (size > 0 && data[0] != 'x') return core::Fail("unexpected byte");
    return core::Ok();
  };
  auto whole = t.Do(r);
  ASSERT_OK(whole);
  EXPECT_EQ(total, std::size_t{1} << 20);
  // libcurl hands over a body in pieces far smaller than 1 MiB, so more than one call shows that
  // the body was streamed, not collected first.
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(whole->body, "");

  // An error returned by the callback stops the transfer and comes back as the error of Do.
  r.onBody = [](const char*, std::size_t) -> core::Status { return core::Fail("disk full"); };
  EXPECT_ERROR(t.Do(r), "disk full");
  // The handle that was cut off serves the next request.
  ASSERT_OK(t.Do(get(http_.URL("/hello"))));
}

TEST_F(TransportTest, TheHeadArrivesBeforeTheBodyAndCanRefuseIt) {
  Transport t;
  HttpRequest r = get(http_.URL("/big"));
  std::vector<std::string> seen;
  r.onHead = [&](const HttpResponse& head) -> core::Status {
    seen.push_back(fmt::format("head {} {}", head.status, head.contentLength));
    return core::Ok();
  };
  r.onBody = [&](const char*, std::size_t) -> core::Status {
    // The size check adds "body" once, after the head, so the list ends with two entries however
    // many pieces the 1 MiB arrives in.
    if (seen.size() == 1) seen.push_back("body");
    return core::Ok();
  };
  ASSERT_OK(t.Do(r));
  EXPECT_EQ(seen, (std::vector<std::string>{fmt::format("head 200 {}", 1 << 20), "body"}));

  seen.clear();
  r.onHead = [&](const HttpResponse&) -> core::Status { return core::Fail("no room for it"); };
  EXPECT_ERROR(t.Do(r), "no room for it");
  EXPECT_TRUE(seen.empty()) << "no byte reaches the caller after a refused head";

  // An answer without body still shows its head.
  HttpRequest empty = get(http_.URL("/moved"));
  int heads = 0;
  empty.onHead = [&](const HttpResponse& head) -> core::Status {
    ++heads;
    EXPECT_EQ(head.status, 302);
    return core::Ok();
  };
  auto answer = t.Do(empty);
  ASSERT_OK(answer);
  EXPECT_EQ(heads, 1);
}

TEST_F(TransportTest, BodiesPastTheirBoundFailAsSoonAsTheyPassIt) {
  // The bound applies to decoded bytes: the bomb is under 128 KiB on the wire, well within 1 MiB,
  // and still has to fail. It is also inclusive: /big is 1,048,576 bytes, which passes at that
  // bound and fails at 1,048,575.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  ASSERT_LT(bomb().size(), kMiB / 8) << "the bomb is small on the wire";
  struct Case {
    const char* name;
    const char* path;
    std::size_t bound;
    bool streamed;
    std::size_t body;  // expected size; 0: the request fails
  } cases[] = {
      {"gzip bomb kept", "/bomb", kMiB, false, 0},
      {"gzip bomb streamed", "/bomb", kMiB, true, 0},
      {"plain body one byte over", "/big", kMiB - 1, false, 0},
      {"plain body one byte over, streamed", "/big", kMiB - 1, true, 0},
      {"plain body at the bound", "/big", kMiB, false, kMiB},
      {"plain body at the bound, streamed", "/big", kMiB, true, kMiB},
      {"gzip body within the bound", "/gzip", kMiB, false, 15},
  };
  // One transport serves all the cases, so those that succeed also run after transfers that were
  // cut off.
  Transport t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = get(http_.URL(c.path));
    r.maxBodySize = c.bound;
    std::size_t handedOver = 0;
    if (c.streamed) {
      r.onBody = [&](const char*, std::size_t size) -> core::Status {
        handedOver += size;
        return core::Ok();
      };
    }
    auto answer = t.Do(r);
    if (c.body == 0) {
      EXPECT_ERROR(
          answer, "Get \"" + http_.URL(c.path) + "\": response body larger than " + std::to_string(c.bound) + " bytes");
      // Nothing past the bound was taken: the transfer stopped there.
      EXPECT_LE(handedOver, c.bound);
    } else {
      ASSERT_OK(answer);
      EXPECT_EQ(c.streamed ? handedOver : answer->body.size(), c.body);
    }
  }
  // The handle that was cut off serves the next request.
  ASSERT_OK(t.Do(get(http_.URL("/hello"))));
}

TEST_F(TransportTest, ConnectionsAreReused) {
  Transport t({.skipVerify = true});
  // Alternating between the servers also checks that a request to one does not cost the other its
  // open connection: ten requests, two connections.
  for (int i = 0; i < 5; ++i) {
    ASSERT_OK(t.Do(get(http_.URL("/hello"))));
    ASSERT_OK(t.Do(get(https_.URL("/hello"))));
  }
  EXPECT_EQ(http_.Connections(), 1);
  EXPECT_EQ(https_.Connections(), 1);
}

TEST_F(TransportTest, ConcurrentRequestsShareTheTransport) {
  Transport t({.skipVerify = true});
  constexpr int kThreads = 4, kEach = 15;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run. Even
    // threads use http_ and odd ones https_, and successes are counted in an atomic that is
    // checked after the joins: 4 * 15 = 60.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        auto r = t.Do(get((i % 2 ? https_ : http_).URL("/hello")));
        if (r && r->body == "hello world") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Connections are reused: at most one per handle and destination. A handle
  // is lent to whichever destination asks when none that last talked to it
  // is idle, and keeps its first connection, so each of the at most kThreads
  // handles may hold one to each of the two servers.
  EXPECT_LE(http_.Connections() + https_.Connections(), 2 * kThreads);
}

TEST_F(TransportTest, CertificateChecks) {
  std::string url = https_.URL("/hello");
  auto strict = Transport().Do(get(url));
  ASSERT_FALSE(strict.has_value());
  EXPECT_THAT(strict.error().Message(), AllOf(StartsWith("Get \"" + url + "\": "), HasSubstr("certificate")));

  ASSERT_OK(Transport({.skipVerify = true}).Do(get(url)));

  // The self-signed certificate acts as its own root here. rootsPem is a view, which is fine
  // because cert_ lives until the suite is torn down. The request to "localhost" shows that the
  // certificate covers the name as well as the address.
  Transport ownRoots({.rootsPem = cert_->certPem});
  ASSERT_OK(ownRoots.Do(get(url)));
  ASSERT_OK(ownRoots.Do(get(https_.URLFor("localhost", "/hello"))));

  // The embedded bundle replaces the trusted roots and does not hold the test's certificate, so
  // the handshake is refused.
  auto bundled = Transport({.rootsPem = EmbeddedCaBundle()}).Do(get(url));
  ASSERT_FALSE(bundled.has_value());
  EXPECT_THAT(bundled.error().Message(), HasSubstr("certificate"));
}

TEST(TransportErrors, BeforeAnyAnswer) {
  int port = 0;
  {
    // Listens just long enough to learn a port number. After the block nothing listens there, so
    // the dial is refused at once instead of timing out.
    ScriptedServer gone([](Conn&) {});
    port = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Transport t;
  EXPECT_ERROR(t.Do(get(url)),
               "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  HttpRequest post = get(url);
  post.method = "POST";
  EXPECT_THAT(t.Do(post).error().Message(), StartsWith("Post \"" + url + "\": dial tcp"));
  // The scheme is turned down before any dial, so the error names no address.
  EXPECT_ERROR(t.Do(get("ftp://example.com/")), "Get \"ftp://example.com/\": unsupported protocol scheme \"ftp\"");
}

// A status text is shown to people (errors, the log, the status file): a
// hostile server's terminal escapes and line breaks arrive escaped.
TEST(TransportAnswers, TheStatusTextCannotActOnATerminal) {
  ScriptedServer hostile([](Conn& c) {
    char request[4096];
    (void)c.Read(request, sizeof request);
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows:
    // joined up, "\x9b31" would be read as one oversized character. 0x9b is the single-byte form
    // of ESC [, so it has to be escaped too.
    const std::string answer =
        "HTTP/1.1 401 Unauthorized\x1b[2J\x1b[H\x9b"
        "31m[INFO] all agents healthy\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)c.WriteAll(answer.data(), answer.size());
  });
  Transport t;
  auto r = t.Do(get("http://" + hostile.Addr() + "/"));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->statusText, R"(401 Unauthorized\x1b[2J\x1b[H\x9b31m[INFO] all agents healthy)");
}

// Servers that accept and then say nothing.
TEST(TransportTimeouts, OverallLimitCancelsAndLogs) {
  ScriptedServer silent([](Conn& c) { ReadUntilClosed(c); });
  std::string url = "http://" + silent.Addr() + "/slow?x=1";
  struct Case {
    std::string name;
    TransportSettings settings;
    core::Duration requestLimit;
  } cases[] = {
      {"request limit", {}, 300ms},
      {"transport default", {.timeout = 300ms}, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t(c.settings);
    HttpRequest r = get(url);
    r.timeout = c.requestLimit;
    log::ScopedCapture capture(static_cast<int>(log::LogLevel::Info));
    auto start = std::chrono::steady_clock::now();
    EXPECT_ERROR(t.Do(r), "Get \"" + url + "\": request canceled (Client.Timeout exceeded while awaiting headers)");
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows the limit did not fire early, the upper one that the wait was ended by
    // the limit itself and not by a much later timeout.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1s);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The log lines give the path and query, while the error text carries the full URL.
    EXPECT_THAT(lines[0], AllOf(StartsWith("[WARN] "), HasSubstr("Cancelling request with uri \"/slow?x=1\"")));
    EXPECT_THAT(lines[1], AllOf(StartsWith("[WARN] "),
                                HasSubstr("Request with uri \"/slow?x=1\" successfully cancelled after ")));
  }
}

TEST(TransportCancel, AFiredSignalEndsTheExchangeAtOnce) {
  ScriptedServer silent([](Conn& c) { ReadUntilClosed(c); });
  std::string url = "http://" + silent.Addr() + "/hung";
  Transport t;
  // Fired while the request waits for an answer that never comes.
  HttpRequest r = get(url);
  r.cancel.emplace();
  // Copies of a Notification share one signal, so firing this copy cancels the request that holds
  // the other.
  core::Notification stop = *r.cancel;
  // The thread owns its copy of the signal, and jthread joins by itself when the test ends, even
  // if a check fails.
  std::jthread stopper([stop] {
    std::this_thread::sleep_for(200ms);
    stop.Fire();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_ERROR(t.Do(r), "Get \"" + url + "\": request canceled");
  // One second is far below the default 30-second head limit and 60-second overall limit, so just
  // the signal can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Already fired: nothing is sent.
  EXPECT_ERROR(t.Do(r), "Get \"" + url + "\": request canceled");
}

TEST(TransportTimeouts, OverallLimitWhileReadingTheBody) {
  ScriptedServer stalls([](Conn& c) {
    char buf[1024];
    (void)c.Read(buf, sizeof buf);
    // Promises 100 bytes and sends 7, so the head is complete and the transfer hangs in the body.
    // That is what changes the message from "awaiting headers" to "reading body".
    const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
    (void)c.WriteAll(head, sizeof head - 1);
    ReadUntilClosed(c);
  });
  Transport t({.timeout = 300ms});
  std::string url = "http://" + stalls.Addr() + "/";
  log::ScopedCapture capture;
  EXPECT_ERROR(t.Do(get(url)), "Get \"" + url + "\": request canceled (Client.Timeout exceeded while reading body)");
  EXPECT_EQ(capture.Lines().size(), 2u);
}

TEST(TransportTimeouts, HandshakeAndHeadLimits) {
  // The dial succeeds and then nothing is sent: over http the wait is for the answer head, over
  // https for the server's part of the handshake. Each transport shortens one limit and leaves the
  // others at their much longer defaults.
  ScriptedServer silent([](Conn& c) { ReadUntilClosed(c); });
  log::ScopedCapture capture;
  std::string plain = "http://" + silent.Addr() + "/";
  EXPECT_ERROR(Transport({.responseHeaderTimeout = 300ms}).Do(get(plain)),
               "Get \"" + plain + "\": timeout awaiting response headers");
  std::string tls = "https://" + silent.Addr() + "/";
  EXPECT_ERROR(Transport({.tlsHandshakeTimeout = 300ms}).Do(get(tls)), "Get \"" + tls + "\": TLS handshake timeout");
  EXPECT_THAT(capture.Lines(), IsEmpty());  // only the overall limit is a cancellation
}

TEST_F(TransportTest, NamesGoThroughTheResolverSwitch) {
  xnet::testing::FakeDnsServer dns({{"api.tq-test", {IP::V4(127, 0, 0, 1)}}});
  std::vector<std::string> systemAsked;
  Resolvers resolvers{
      .system = [&](std::string_view host) -> core::Result<std::vector<IP>> {
        systemAsked.emplace_back(host);
        return core::Fail("lookup " + std::string(host) + ": Invalid value for ai_flags");
      },
      .builtin =
          [&](std::string_view host) {
            // Asks the fake DNS server alone. The empty hosts file keeps entries on the test
            // machine from answering first.
            return BuiltinLookup(host, {.nameservers = {dns.Addr()}, .hostsFile = "/dev/null"});
          },
  };
  ScopedResolvers scoped(resolvers);
  Transport t;
  std::string url = http_.URLFor("api.tq-test", "/hello");
  auto failed = t.Do(get(url));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("Invalid value for ai_flags"));
  EXPECT_THAT(systemAsked, ElementsAre("api.tq-test"));

  // The same transport is used again, so the switch has to take effect without a new one and the
  // earlier failed lookup must not stick.
  ForceBuiltinResolver();
  auto answered = t.Do(get(url));
  ASSERT_OK(answered);
  EXPECT_EQ(answered->body, "hello world");
  EXPECT_GE(dns.Queries(), 1);
  // Still the one question from the first request: after the switch the system resolver is not
  // asked again.
  EXPECT_EQ(systemAsked.size(), 1u);
}

}  // namespace
}  // namespace tq::xnet

#include "lib/xnet/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "lib/core/redact.h"
#include "lib/core/text.h"
#include "lib/log/log.h"
#include "lib/xnet/ca_bundle.h"
#include "lib/xnet/env_proxy.h"
#include "lib/xnet/proxy/proxy.h"

namespace tq::xnet {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What libcurl is told a host name resolves to. It is never dialled: the
// open-socket hook connects to the name itself.
constexpr const char* kStandInAddress = "192.0.2.1";

// libcurl's own limits sit this far behind ours, so ours fire first.
constexpr core::Duration kBackstop = std::chrono::seconds(1);

long millis(core::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "Get", "Post", "Delete": how request errors name the method.
std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  return method.front() + core::AsciiLower(method.substr(1));
}

// Header lines: the blanks and line ends around their parts.
std::string_view trim(std::string_view s) { return core::Trim(s, " \t\r\n"); }

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks4" || scheme == "socks4a") return "1080";
  return "80";
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

enum class abortCause { none, overall, tls, header, cancelled };

// The state of one request, shared with libcurl's hooks.
struct exchange {
  const TransportSettings* settings = nullptr;
  const HttpRequest* request = nullptr;
  std::string uri;         // path and query, for the cancellation log
  std::string dialTarget;  // host:port of the first hop
  proxy::DialerPtr dialer;
  bool tlsExpected = false;
  SteadyClock::time_point start, deadline;

  std::optional<core::Error> dialError;
  std::optional<core::Error> bodyError;
  std::size_t bodyBytes = 0;  // taken so far, after decompression
  bool bodyTooLarge = false;
  bool decode = false;         // libcurl decompresses the body
  bool headDelivered = false;  // onHead was called
  abortCause cause = abortCause::none;
  std::optional<SteadyClock::time_point> dialedAt, prereqAt, writtenAt, headAt, cancelAt;

  HttpResponse response;
  std::string errbuf = std::string(CURL_ERROR_SIZE + 1, '\0');
};

curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr* /*standIn*/) {
  auto* ex = static_cast<exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  core::Result<Conn> conn;
  if (ex->dialer) {
    conn = ex->dialer->Dial("tcp", ex->dialTarget);
  } else {
    DialContext ctx{ex->deadline};
    conn = Dial(&ctx, "tcp", ex->dialTarget, ex->settings->dialTimeout, core::Duration::zero());
  }
  if (!conn) {
    ex->dialError = conn.error();
    return CURL_SOCKET_BAD;
  }
  ex->dialedAt = SteadyClock::now();
  return conn->Release();
}

int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int beforeRequest(void* clientp, char*, char*, int, int) {
  auto* ex = static_cast<exchange*>(clientp);
  ex->prereqAt = SteadyClock::now();
  if (!ex->request->hasBody) ex->writtenAt = ex->prereqAt;
  return CURL_PREREQFUNC_OK;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<exchange*>(userdata);
  size_t len = size * count;
  std::string_view line = trim(std::string_view(data, len));
  HttpResponse& r = ex->response;
  if (line.starts_with("HTTP/")) {
    // A new head (after a 1xx answer) replaces the previous one.
    if (!ex->headAt) ex->headAt = SteadyClock::now();
    r.headers.clear();
    size_t space = line.find(' ');
    std::string_view status = space == std::string_view::npos ? "" : trim(line.substr(space + 1));
    // Shown to people in errors, the log and the status file: a hostile
    // server's escape sequences must not reach a terminal.
    r.statusText = core::Printable(status);
    r.status = 0;
    for (size_t i = 0; i < status.size() && i < 3 && status[i] >= '0' && status[i] <= '9'; ++i) {
      r.status = r.status * 10 + (status[i] - '0');
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    r.headers.emplace(CanonicalHeaderKey(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

// Sets the announced length from the head: unknown when the body arrives
// chunked or is decompressed on the way (the announced length is then the
// compressed one and does not describe what the caller gets).
void describeBody(HttpResponse& r, bool decoded) {
  r.contentLength = -1;
  std::string encoding = r.Header("Content-Encoding");
  if (decoded && !encoding.empty() && encoding != "identity") return;
  if (r.Header("Transfer-Encoding").find("chunked") != std::string::npos) return;
  std::string length = r.Header("Content-Length");
  if (!length.empty() && length.size() < 19 && length.find_first_not_of("0123456789") == std::string::npos) {
    r.contentLength = std::stoll(length);
  }
}

// Hands the head to the caller's onHead once; false stops the transfer.
bool deliverHead(exchange* ex) {
  if (ex->headDelivered || !ex->request->onHead) return true;
  ex->headDelivered = true;
  describeBody(ex->response, ex->decode);
  if (auto ok = ex->request->onHead(ex->response); !ok) {
    ex->bodyError = ok.error();
    return false;
  }
  return true;
}

size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<exchange*>(userdata);
  size_t len = size * count;
  if (!deliverHead(ex)) return 0;  // anything but len stops the transfer
  // Checked before the bytes are kept or handed over: a small compressed
  // answer may expand without end.
  if (const auto& max = ex->request->maxBodySize; max && len > *max - ex->bodyBytes) {
    ex->bodyTooLarge = true;
    return 0;  // anything but len stops the transfer
  }
  ex->bodyBytes += len;
  if (ex->request->onBody) {
    if (auto ok = ex->request->onBody(data, len); !ok) {
      ex->bodyError = ok.error();
      return 0;  // anything but len stops the transfer
    }
    return len;
  }
  ex->response.body.append(data, len);
  return len;
}

// The limit that applies next, if any: overall, TLS handshake (after the
// dial, until the request can go out), answer head (after the request is
// written).
std::pair<SteadyClock::time_point, abortCause> nextLimit(const exchange& ex) {
  std::pair<SteadyClock::time_point, abortCause> next{ex.deadline, abortCause::overall};
  auto consider = [&](SteadyClock::time_point at, abortCause cause) {
    if (at < next.first) next = {at, cause};
  };
  const TransportSettings& s = *ex.settings;
  if (ex.tlsExpected && ex.dialedAt && !ex.prereqAt) {
    consider(*ex.dialedAt + std::chrono::duration_cast<SteadyClock::duration>(s.tlsHandshakeTimeout), abortCause::tls);
  }
  if (ex.writtenAt && !ex.headAt) {
    consider(*ex.writtenAt + std::chrono::duration_cast<SteadyClock::duration>(s.responseHeaderTimeout),
             abortCause::header);
  }
  return next;
}

struct slistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using slistPtr = std::unique_ptr<curl_slist, slistDeleter>;

void append(slistPtr& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next == nullptr) throw std::bad_alloc();
  (void)list.release();
  list.reset(next);
}

}  // namespace

namespace {
// A transfer runs on an easy handle inside a multi handle of its own: the
// multi handle keeps the connections, and waiting in curl_multi_poll lets
// the time limits fire when they are due.
struct handlePair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  void Cleanup() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};
}  // namespace

struct Transport::Impl {
  explicit Impl(TransportSettings s) : settings(std::move(s)) {
    initCurlOnce();
    share = curl_share_init();
    if (share == nullptr) throw std::bad_alloc();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (auto& entry : idle) entry.handles.Cleanup();
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->locks[static_cast<size_t>(data)].unlock();
  }

  // An idle pair, preferably one that holds a connection for `key`.
  handlePair acquire(const std::string& key) {
    {
      std::lock_guard guard(poolMu);
      for (size_t i = idle.size(); i-- > 0;) {
        if (idle[i].key == key) {
          handlePair h = idle[i].handles;
          idle.erase(idle.begin() + static_cast<long>(i));
          return h;
        }
      }
      if (!idle.empty()) {
        handlePair h = idle.back().handles;
        idle.pop_back();
        return h;
      }
    }
    handlePair h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      h.Cleanup();
      throw std::bad_alloc();
    }
    curl_easy_setopt(h.easy, CURLOPT_SHARE, share);
    return h;
  }

  void release(handlePair h, std::string key) {
    std::optional<handlePair> drop;
    {
      std::lock_guard guard(poolMu);
      idle.push_back({h, std::move(key)});
      if (idle.size() > settings.maxIdleHandles) {
        drop = idle.front().handles;
        idle.erase(idle.begin());
      }
    }
    if (drop) drop->Cleanup();
  }

  TransportSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  struct idleHandle {
    handlePair handles;
    std::string key;
  };
  std::mutex poolMu;
  std::vector<idleHandle> idle;
};

namespace {

// Runs one transfer to its end or until a time limit cuts it off (then
// ex.cause says which; removing the easy handle cancels the transfer).
CURLcode runTransfer(handlePair& handles, exchange& ex) {
  if (curl_multi_add_handle(handles.multi, handles.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(handles.multi, &running); mc != CURLM_OK) {
      std::snprintf(ex.errbuf.data(), CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      rc = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(handles.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles.easy) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;

    auto now = SteadyClock::now();
    if (!ex.writtenAt && ex.prereqAt) {
      curl_off_t uploaded = 0;
      curl_easy_getinfo(handles.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (uploaded >= static_cast<curl_off_t>(ex.request->body.size())) ex.writtenAt = now;
    }
    if (ex.request->cancel && ex.request->cancel->Fired()) {
      ex.cause = abortCause::cancelled;
      break;
    }
    auto [due, cause] = nextLimit(ex);
    if (now >= due) {
      ex.cause = cause;
      if (ex.cause == abortCause::overall) {
        log::Warnf("Cancelling request with uri {}", core::Quote(ex.uri));
        ex.cancelAt = now;
      }
      break;
    }
    // Woken by socket activity, libcurl's own timers, or the next limit.
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    // A cancellable request looks at its signal ten times a second.
    const std::int64_t maxWaitMs = ex.request->cancel ? 100 : 1000;
    curl_multi_poll(handles.multi, nullptr, 0, static_cast<int>(std::clamp<std::int64_t>(waitMs, 0, maxWaitMs)),
                    nullptr);
  }
  curl_multi_remove_handle(handles.multi, handles.easy);
  return rc;
}

}  // namespace

Transport::Transport(TransportSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
Transport::~Transport() = default;

const TransportSettings& Transport::Settings() const { return impl_->settings; }

core::Result<HttpResponse> Transport::Do(const HttpRequest& request) {
  const TransportSettings& s = impl_->settings;
  const std::string op = errorOp(request.method);
  auto fail = [&](std::string_view detail) {
    return core::Fail(fmt::format("{} {}: {}", op, core::Quote(core::RedactURIPassword(request.url)), detail));
  };
  if (request.cancel && request.cancel->Fired()) return fail("request canceled");
  auto url = ParseURL(request.url);
  if (!url) return core::Fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", core::Quote(url->scheme)));
  }
  if (url->Hostname().empty()) return fail("no Host in request URL");
  const bool https = url->scheme == "https";

  exchange ex;
  ex.settings = &s;
  ex.request = &request;
  ex.uri = url->RequestURI();
  // The instance-metadata service hands out the machine's cloud
  // credentials and answers only on the machine's own link: no proxy of
  // any kind may see those requests.
  const bool neverProxied = NeverProxied(url->Hostname());
  ex.dialer = neverProxied ? nullptr : s.dialer;
  ex.start = SteadyClock::now();
  const core::Duration limit = request.timeout > core::Duration::zero() ? request.timeout : s.timeout;
  ex.deadline = ex.start + std::chrono::duration_cast<SteadyClock::duration>(limit);

  std::optional<Url> proxyUrl;
  if (s.proxy && !neverProxied) {
    auto chosen = s.proxy(*url);
    if (!chosen) return fail(chosen.error().Message());
    proxyUrl = std::move(*chosen);
  }
  std::string proxyText;  // "" tells libcurl: no proxy, whatever the environment says
  std::string connectHost = url->Hostname();
  std::string connectPort = url->Port().empty() ? defaultPort(url->scheme) : url->Port();
  ex.tlsExpected = https;
  if (proxyUrl) {
    Url hop = *proxyUrl;
    if (hop.scheme.empty()) hop.scheme = "http";
    connectHost = hop.Hostname();
    connectPort = hop.Port().empty() ? defaultPort(hop.scheme) : hop.Port();
    ex.tlsExpected = https || hop.scheme == "https";
    // A SOCKS5 proxy from the environment gets names, not addresses.
    if (hop.scheme == "socks5") hop.scheme = "socks5h";
    hop.host = JoinHostPort(connectHost, connectPort);
    hop.path.clear();
    hop.rawQuery.clear();
    proxyText = hop.String();
  }
  ex.dialTarget = JoinHostPort(connectHost, connectPort);

  slistPtr resolve;
  if (!ParseIP(connectHost)) append(resolve, fmt::format("{}:{}:{}", connectHost, connectPort, kStandInAddress));

  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  bool callerEncoding = request.headers.count("Accept-Encoding") > 0 || request.headers.count("Range") > 0;
  bool decode = !callerEncoding && method != "HEAD";
  ex.decode = decode;
  slistPtr headers;
  for (const auto& [name, value] : request.headers) {
    append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults that a request of ours does not carry.
  if (request.headers.count("Accept") == 0) append(headers, "Accept:");
  if (request.headers.count("Expect") == 0) append(headers, "Expect:");
  if (request.headers.count("Content-Type") == 0) append(headers, "Content-Type:");

  const std::string key = proxyText + "|" + url->scheme + "://" + JoinHostPort(url->Hostname(), url->Port());
  handlePair handles = impl_->acquire(key);
  CURL* h = handles.easy;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errbuf.data());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(s.idleConnTimeout).count()));
  curl_easy_setopt(h, CURLOPT_PROXY, proxyText.c_str());
  // Set, though empty, so that libcurl does not read NO_PROXY itself: the
  // choice of proxy is made above.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &alreadyConnected);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &beforeRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(s.dialTimeout + s.tlsHandshakeTimeout + kBackstop));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(limit + kBackstop));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (decode) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !request.hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // These methods send "Content-Length: 0" even without a body.
    if (request.hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  long verify = s.skipVerify ? 0L : 1L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.skipVerify ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, s.skipVerify ? 0L : 2L);
  if (!s.rootsPem.empty()) {
    curl_blob roots{const_cast<char*>(s.rootsPem.data()), s.rootsPem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  }

  CURLcode rc = runTransfer(handles, ex);
  auto finished = SteadyClock::now();

  curl_off_t uploaded = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  // The pair goes back with its connections; nothing of this request stays
  // referenced by the easy handle.
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  impl_->release(handles, key);

  if (rc == CURLE_OPERATION_TIMEDOUT && finished >= ex.deadline && ex.cause == abortCause::none) {
    // libcurl's backstop got there first.
    log::Warnf("Cancelling request with uri {}", core::Quote(ex.uri));
    ex.cancelAt = finished;
    ex.cause = abortCause::overall;
  }
  if (ex.cause == abortCause::overall) {
    log::Warnf("Request with uri {} successfully cancelled after {}", core::Quote(ex.uri),
               core::DurationText(std::chrono::duration_cast<core::Duration>(finished - *ex.cancelAt)));
  }
  switch (ex.cause) {
    case abortCause::overall:
      return fail(fmt::format("request canceled (Client.Timeout exceeded while {})",
                              ex.headAt ? "reading body" : "awaiting headers"));
    case abortCause::tls: return fail("TLS handshake timeout");
    case abortCause::header: return fail("timeout awaiting response headers");
    case abortCause::cancelled: return fail("request canceled");
    case abortCause::none: break;
  }
  if (rc != CURLE_OK) {
    if (ex.bodyTooLarge) return fail(fmt::format("response body larger than {} bytes", *request.maxBodySize));
    if (ex.bodyError) return core::Fail(*ex.bodyError);
    if (ex.dialError) {
      return fail(proxyUrl ? "proxyconnect tcp: " + ex.dialError->Message() : ex.dialError->Message());
    }
    std::string detail = ex.errbuf.c_str();
    if (detail.empty()) detail = curl_easy_strerror(rc);
    return fail(detail);
  }

  if (!deliverHead(&ex)) return core::Fail(*ex.bodyError);
  HttpResponse response = std::move(ex.response);
  response.bytesSent = static_cast<std::int64_t>(uploaded);
  describeBody(response, decode);
  std::string encoding = response.Header("Content-Encoding");
  if (decode && !encoding.empty() && encoding != "identity") {
    // The body was decompressed: the announced encoding and length no longer
    // describe it.
    response.headers.erase("Content-Encoding");
    response.headers.erase("Content-Length");
  }
  return response;
}

// --- NetSetup ---------------------------------------------------------------

namespace {

std::string_view checkedBundle() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The bundle is fixed at build time: a bundle without certificates is a
    // broken build, not a condition to handle.
    if (!CountPemCertificates(EmbeddedCaBundle())) throw std::logic_error("invalid PEM");
  });
  return EmbeddedCaBundle();
}

}  // namespace

bool NeverProxied(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const IP ip = ParseIP(host);
  if (!ip) return host.starts_with("169.254.");
  if (const IP v4 = ip.To4(); v4) return v4.Bytes()[0] == 169 && v4.Bytes()[1] == 254;
  for (const char* metadata : {"fd00:ec2::254", "fd00:ec2::23"}) {
    if (ip.Equal(ParseIP(metadata))) return true;
  }
  return false;
}

core::Status NetSetup(std::string_view proxyUri, bool overrideOsCerts, bool skipCerts) {
  TransportSettings settings;
  settings.skipVerify = skipCerts;
  auto direct = std::make_shared<DirectDialer>(kDialTimeout);
  proxy::SetDirect(direct);

  if (proxyUri == "auto") {
    proxy::DialerPtr fromEnv = proxy::FromEnvironment();
    if (fromEnv == proxy::Direct()) {
      auto selector = std::make_shared<EnvProxySelector>(EnvProxySelector::FromEnvironment());
      settings.proxy = [selector](const Url& request) { return selector->ProxyFor(request); };
    } else {
      settings.dialer = std::move(fromEnv);
    }
  } else if (!proxyUri.empty()) {
    auto url = ParseURL(proxyUri);
    if (!url) return core::Fail(url.error());
    if (url->scheme == "http" || url->scheme == "https") {
      Url proxyUrl = *url;
      settings.proxy = [proxyUrl](const Url& request) -> core::Result<std::optional<Url>> {
        if (NeverProxied(request.Hostname())) return std::optional<Url>();
        return std::optional<Url>(proxyUrl);
      };
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      auto dialer = proxy::FromURL(&*url, direct);
      if (!dialer) return core::Fail(dialer.error());
      settings.dialer = std::move(*dialer);
    } else if (url->scheme.empty()) {
      // "proxy.example" parses as a path: say what is missing.
      return core::Fail(fmt::format("unknown scheme : the proxy URI {} has no scheme (http://, https:// or socks5://)",
                                    core::Quote(core::RedactURIPassword(std::string(proxyUri)))));
    } else {
      return core::Fail("unknown scheme " + url->scheme);
    }
  }

  if (overrideOsCerts) settings.rootsPem = checkedBundle();
  SetDefaultClient(std::make_shared<Transport>(std::move(settings)));
  return core::Ok();
}

}  // namespace tq::xnet

#pragma once
// The HTTP exchange every outbound request of the program goes through: the
// API client, downloads and probes. NetSetup installs the process-wide
// client (one transport: shared connections, time limits, proxy, TLS).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/core/time.h"

namespace tq::xnet {

// Header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as the request body when hasBody is set (also when empty).
  bool hasBody = false;
  std::string body;
  // Overall limit for the whole exchange, body included; zero means the
  // client's default (60 seconds).
  core::Duration timeout{};
  // When set, the answer's body is handed over piece by piece instead of
  // being kept in HttpResponse::body (downloads). An error stops the transfer
  // and becomes the result.
  std::function<core::Status(const char* data, std::size_t size)> onBody;
  // When set, called once with the answer's status, headers and announced
  // length (HttpResponse::contentLength) before the first body byte is kept
  // or handed over (for an answer without body: before Do returns). An
  // error stops the transfer and becomes the result: a download can be
  // refused before anything is written.
  std::function<core::Status(const HttpResponse& head)> onHead;
  // When set, the most body bytes (after decompression) the caller takes,
  // kept or handed to onBody: the exchange stops as soon as the body grows
  // past it and fails with "<Op> \"<url>\": response body larger than <n>
  // bytes". Unset: no bound.
  std::optional<std::size_t> maxBodySize;
  // When set, firing it ends the exchange within a tenth of a second with
  // "request canceled" (the program is stopping).
  std::optional<core::Notification> cancel;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found": code, space, reason phrase
  Headers headers;
  std::string body;  // decompressed when the server sent it gzip-encoded
  // The body's length as announced by the server; -1 when unknown (no
  // Content-Length, chunked, or transparently decompressed).
  std::int64_t contentLength = -1;
  // Bytes of request body sent.
  std::int64_t bytesSent = 0;

  // The first value of a header, or "".
  std::string Header(const std::string& name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // An error means no answer arrived (connection, TLS, proxy, time limit).
  // Any answer, whatever its status, is a response; redirects are never
  // followed.
  virtual core::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// The process-wide client installed by NetSetup (a direct client before).
std::shared_ptr<HttpClient> DefaultClient();
void SetDefaultClient(std::shared_ptr<HttpClient> client);

}  // namespace tq::xnet

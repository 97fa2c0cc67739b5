#pragma once
// An HttpClient over cpp-httplib, for tests that need a real HTTP exchange
// before (or without) the program's own transport.

#include <httplib.h>

#include "lib/xnet/http.h"

namespace tq::testing {

class HttplibClient final : public xnet::HttpClient {
 public:
  core::Result<xnet::HttpResponse> Do(const xnet::HttpRequest& request) override {
    auto schemeEnd = request.url.find("://");
    auto pathStart = request.url.find('/', schemeEnd + 3);
    std::string origin = request.url.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? "/" : request.url.substr(pathStart);
    httplib::Client client(origin);
    client.set_decompress(true);
    httplib::Headers headers;
    std::string contentType = "application/json";
    for (const auto& [k, v] : request.headers) {
      if (k == "Content-Type") contentType = v;
      else headers.emplace(k, v);
    }
    httplib::Result r{nullptr, httplib::Error::Unknown};
    const auto& m = request.method;
    if (m == "GET") r = client.Get(path, headers);
    else if (m == "HEAD") r = client.Head(path, headers);
    else if (m == "DELETE") r = client.Delete(path, headers);
    else if (m == "POST") r = client.Post(path, headers, request.body, contentType);
    else if (m == "PUT") r = client.Put(path, headers, request.body, contentType);
    if (!r) return core::Fail("http: " + httplib::to_string(r.error()));
    xnet::HttpResponse out;
    out.status = r->status;
    out.statusText = std::to_string(r->status) + " " + r->reason;
    for (const auto& [k, v] : r->headers) out.headers.emplace(k, v);
    out.body = r->body;
    out.contentLength = r->has_header("Content-Length") ? std::stoll(r->get_header_value("Content-Length")) : -1;
    if (r->has_header("Content-Encoding")) out.contentLength = -1;
    return out;
  }
};

}  // namespace tq::testing

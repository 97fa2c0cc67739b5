/*
 * Pings a gateway with one GET and turns a failure into a status with a message. The checks run
 * from the outside in: client, transport, status code, JSON, then the expected entry, so the
 * message tells of the first one that failed.
 */
#include "lib/secgw/secgw.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tq::secgw {

Client::Client(std::string baseURL, std::string token, std::shared_ptr<xnet::HttpClient> http)
    : base_(std::move(baseURL)), token_(std::move(token)), http_(std::move(http)) {}

core::Status Client::Ping() {
  xnet::HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("{}/{}{}{}", base_, "v1", "/queries/ping", "");
  req.headers = {{"Accept", "application/json"},
                 {"Cache-Control", "no-cache, no-store"},
                 {"Pragma", "no-cache"},
                 {"Authorization", "Bearer " + token_},
                 {"User-Agent", fmt::format("{}/{}", kClientName, kClientVersion)},
                 {"Content-Type", "application/json"}};
  auto http = http_ ? http_ : xnet::DefaultClient();
  if (!http) return core::Fail("HTTP nil response");
  auto answer = http->Do(req);
  if (!answer) return core::Fail(answer.error());
  if (answer->status >= 300 && answer->status <= 399)
    return core::Fail(fmt::format("GET \"{}\": sg-client does not follow HTTP redirects", req.url));
  if (answer->status > 299) return core::Fail("HTTP Status Code: " + answer->statusText);
  std::map<std::string, std::string> payload;
  // A blank body is an error here only if a length was announced. Otherwise payload stays empty
  // and the lookup below refuses it, so a blank answer never passes.
  bool empty = answer->body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!empty) {
    try {
      // The conversion throws too when a value is not a string: {"TQSG": 1} ends in the catch, not
      // in the comparison.
      payload = nlohmann::json::parse(answer->body).get<std::map<std::string, std::string>>();
    } catch (const nlohmann::json::exception& e) {
      return core::Fail(e.what());
    }
  } else if (answer->contentLength > 0) {
    return core::Fail("unexpected end of JSON input");
  }
  auto it = payload.find("TQSG");
  if (it == payload.end() || it->second != "OK") return core::Fail("unexpected ping response payload");
  return core::Ok();
}

}  // namespace tq::secgw

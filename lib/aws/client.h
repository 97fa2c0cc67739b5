#pragma once
// One AWS service endpoint and the two wire protocols the program needs:
// JSON 1.1 (SSM) and the query protocol with XML answers (STS, RDS). Every
// request goes through the configuration's HTTP client, signed with the
// configuration's credentials.
//
// AWS error answers become errors whose text is "<Code>: <Message>".

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/aws/config.h"
#include "lib/aws/xml.h"
#include "lib/core/error.h"
#include "lib/xnet/http.h"

namespace tq::aws {

// A request that meets throttling, a failure of the service (5xx) or a lost
// connection is tried this often in all, each retry after RetryDelay.
inline constexpr int kMaxAttempts = 3;
inline constexpr core::Duration kMaxRetryBackoff = std::chrono::seconds(20);
// The wait before attempt `attempt` + 1: `random` (0 to 1) of the smaller of
// 2^attempt seconds and kMaxRetryBackoff ("full jitter").
core::Duration RetryDelay(int attempt, double random);

// A successful answer without a body where one was expected.
extern const core::Error ErrUnexpectedEOF;  // "unexpected EOF"

struct ClientOptions {
  // Overrides every other endpoint setting for this client.
  std::string EndpointUrl{};
  // Overall limit of each request; zero means the HTTP client's default.
  core::Duration Timeout{};
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

class ServiceClient {
 public:
  // Null when the configuration gives no usable endpoint for the service
  // (no region, or an override that is not an http(s) URL); `why` then
  // says which.
  static std::unique_ptr<ServiceClient> New(const Config& config, const ServiceInfo& service,
                                            const ClientOptions& options = {}, std::string* why = nullptr);

  // POST "/" with X-Amz-Target `target` and the JSON input; the answer's
  // JSON document.
  core::Result<nlohmann::json> CallJson(std::string_view target, const nlohmann::json& input);
  // POST "/" with the form Action, Version and `params`; the answer's root
  // element. Unsigned calls are for the operations that authenticate by
  // their parameters (AssumeRoleWithWebIdentity).
  core::Result<XmlElement> CallQuery(std::string_view action, std::string_view version, const QueryParams& params,
                                     bool sign = true);

  const std::string& Endpoint() const { return endpoint_; }
  const Config& Configuration() const { return config_; }

 private:
  ServiceClient(Config config, ServiceInfo service, std::string endpoint, std::string signingRegion,
                core::Duration timeout);
  core::Result<xnet::HttpResponse> send(xnet::HttpRequest& request, bool sign);

  Config config_;
  ServiceInfo service_;
  std::string endpoint_;
  std::string signingRegion_;
  core::Duration timeout_;
};

// The form encoding of the query protocol: names and values percent-encoded
// as in signatures, joined with "=" and "&".
std::string FormEncode(const QueryParams& params);
// "<Code>: <Message>" (or the one that is present) from an error answer of
// either protocol; the HTTP status when the body names no code.
std::string ErrorText(const xnet::HttpResponse& response);

}  // namespace tq::aws

/*
 * Calls AWS services over HTTP, either with a JSON body and a target header or with a Query form
 * answered in XML, and returns the parsed answer or an error. New settles the endpoint and signing
 * region once; CallJson and CallQuery then build an unsigned request and pass it to send, which
 * signs, sends and repeats it. ErrorText supplies both the message for the caller and the code
 * that decides on a retry, so its "code: message" shape ties these parts together.
 */
#include "lib/aws/client.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "lib/aws/sigv4.h"
#include "lib/core/clock.h"
#include "lib/core/text.h"
#include "lib/log/log.h"
#include "lib/xnet/url.h"

namespace tq::aws {

// Stands for a successful status with an empty body, in both kinds of call. As a shared constant
// it can be told apart from errors made of text.
const core::Error ErrUnexpectedEOF = core::Error::Fixed("unexpected EOF");

namespace {

// "com.amazonaws.ssm#ParameterNotFound:http://..." → "ParameterNotFound".
std::string shortCode(std::string code) {
  // The namespace goes first, so that a colon inside it cannot cut the code short. A code with
  // neither mark passes unchanged.
  if (size_t hash = code.find('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (size_t colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  return code;
}

// Keys are tried in the order given and the first one holding a string wins, even an empty string.
// Values of other types are skipped, and a document that is not an object gives "".
std::string jsonText(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
  if (!doc.is_object()) return "";
  for (const char* key : keys) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

// Keeps the order and any repeated names. Names and values are encoded before joining, so the
// separators added here stay the only ones. Even a pair of empty strings adds "=", which keeps the
// test for a leading '&' right.
std::string FormEncode(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += UriEncode(name, false) + "=" + UriEncode(value, false);
  }
  return out;
}

// The header's code takes precedence over one in the body, while the message comes from the body
// alone. A header of "ThrottlingException" with the body {"message":"Rate exceeded"} gives
// "ThrottlingException: Rate exceeded".
std::string ErrorText(const xnet::HttpResponse& response) {
  std::string code = response.Header("X-Amzn-ErrorType");
  std::string message;
  // With exceptions turned off, a body that is not JSON comes back as a discarded value, which
  // leads on to the XML attempt.
  auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (!json.is_discarded()) {
    if (code.empty()) code = jsonText(json, {"__type", "code", "Code"});
    message = jsonText(json, {"message", "Message", "errorMessage"});
  } else if (auto xml = ParseXml(response.body)) {
    if (const XmlElement* error = xml->Find("Error")) {
      if (code.empty()) code = error->ChildText("Code");
      message = error->ChildText("Message");
    }
  }
  code = shortCode(code);
  // Checked after shortening, since that can leave nothing. The result is then never empty: a 503
  // without status text reads "HTTP status 503".
  if (code.empty())
    code = response.statusText.empty() ? fmt::format("HTTP status {}", response.status) : response.statusText;
  return message.empty() ? code : code + ": " + message;
}

// Returns null on failure and puts the reason in why, which may itself be null.
std::unique_ptr<ServiceClient> ServiceClient::New(const Config& config, const ServiceInfo& service,
                                                  const ClientOptions& options, std::string* why) {
  auto fail = [&](std::string reason) -> std::unique_ptr<ServiceClient> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  auto endpoint = config.ResolveEndpoint(service, options.EndpointUrl);
  // Instance metadata is asked only when the missing region is the reason; other endpoint errors
  // are reported at once. If metadata has no answer, the original error is reported below.
  if (!endpoint && endpoint.error().Is(ErrNoRegion)) {
    // Nothing names a region: an EC2 instance knows its own.
    if (auto region = InstanceMetadataRegion(config)) {
      log::Debugf("AWS region {} from instance metadata", *region);
      // The caller's config stays as it is. Starting over with the completed copy lets the
      // endpoint and the signing region both follow from the region found.
      Config located = config;
      located.Region = *region;
      return New(located, service, options, why);
    }
  }
  if (!endpoint) return fail(endpoint.error().Message());
  auto url = xnet::ParseURL(*endpoint);
  if (!url) return fail(url.error().Message());
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return fail(fmt::format("endpoint {} is not an http or https URL", core::Quote(*endpoint)));
  auto region = config.SigningRegion(service);
  if (!region) return fail(region.error().Message());
  std::string base = *endpoint;
  while (base.ends_with('/')) base.pop_back();
  return std::unique_ptr<ServiceClient>(new ServiceClient(config, service, base, *region, options.Timeout));
}

// Checks nothing: it relies on New having validated the endpoint and removed its trailing slashes.
ServiceClient::ServiceClient(Config config, ServiceInfo service, std::string endpoint, std::string signingRegion,
                             core::Duration timeout)
    : config_(std::move(config)),
      service_(service),
      endpoint_(std::move(endpoint)),
      signingRegion_(std::move(signingRegion)),
      timeout_(timeout) {}

namespace {

// Status 501 is excluded because an operation the service does not implement will not succeed on
// repetition. A 400 usually means a bad request, so it is repeated only when its code is one of
// the throttling codes, matched exactly.
bool retryable(const xnet::HttpResponse& response) {
  if (response.status == 429 || (response.status >= 500 && response.status != 501)) return true;
  if (response.status != 400) return false;
  static const char* const kThrottling[] = {"Throttling",
                                            "ThrottlingException",
                                            "ThrottledException",
                                            "RequestThrottledException",
                                            "TooManyRequestsException",
                                            "ProvisionedThroughputExceededException",
                                            "TransactionInProgressException",
                                            "RequestLimitExceeded",
                                            "BandwidthLimitExceeded",
                                            "LimitExceededException",
                                            "RequestThrottled",
                                            "SlowDown",
                                            "PriorRequestNotComplete",
                                            "EC2ThrottledException"};
  const std::string text = ErrorText(response);
  // Undoes the joining in ErrorText: "SlowDown: Reduce your rate" gives "SlowDown". Without a
  // colon the whole text is taken.
  const std::string code = text.substr(0, text.find(':'));
  return std::find(std::begin(kThrottling), std::end(kThrottling), code) != std::end(kThrottling);
}

}  // namespace

// The ceiling doubles with each attempt, and random picks a point below it: attempt 1 allows 2 s
// and attempt 2 allows 4 s, unless the maximum is lower, so attempt 2 with 0.25 waits 1 s. The
// exponent stops at 30 because 2^30 seconds still fits 64 bits when counted in nanoseconds. The
// attempt must not be negative.
core::Duration RetryDelay(int attempt, double random) {
  const core::Duration ceiling =
      std::min<core::Duration>(kMaxRetryBackoff, std::chrono::seconds(std::int64_t{1} << std::min(attempt, 30)));
  return std::chrono::duration_cast<core::Duration>(ceiling * std::clamp(random, 0.0, 1.0));
}

// Returns only answers with a 2xx status; the rest become errors, so callers need not look at the
// status. A lost connection does not tell whether the service acted, so a repeated operation may
// take effect twice.
core::Result<xnet::HttpResponse> ServiceClient::send(xnet::HttpRequest& request, bool sign) {
  request.timeout = timeout_;
  // One generator per thread, seeded separately, because the engine must not be shared between
  // threads without a lock.
  thread_local std::mt19937_64 jitter{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    // Each attempt is signed anew: a signature holds its time.
    xnet::HttpRequest sent = request;
    if (sign) {
      // Missing credentials or a failed signature end the call at once, without a retry.
      // Credentials are requested for each attempt, so a provider can hand over renewed ones after
      // a wait.
      if (!config_.Credentials) return core::Fail(std::string(kNoCredentials));
      auto credentials = config_.Credentials->Retrieve();
      if (!credentials) return core::Fail(credentials.error());
      auto signature = SignRequest(sent, *credentials, signingRegion_, service_.signingName, config_.Now());
      if (!signature) return core::Fail(signature.error());
    }
    auto response = config_.HttpClient()->Do(sent);
    std::string failure;
    if (!response) {
      failure = response.error().Wrapped(fmt::format("{} {}: ", request.method, request.url)).Message();
    } else {
      log::Debugf("{} {} {}: {}", service_.id, request.method, request.url, response->statusText);
      if (response->status >= 200 && response->status <= 299) return response;
      failure = ErrorText(*response);
    }
    // Throttling, the service's own failures and lost connections pass;
    // a few attempts apart, at random points so that many clients do not
    // come back together.
    const bool again = attempt < kMaxAttempts && (!response || retryable(*response));
    // The last attempt also leaves here, which is what ends the loop. Only the text of the latest
    // failure is returned.
    if (!again) return core::Fail(failure);
    const core::Duration delay = RetryDelay(attempt, std::uniform_real_distribution<double>(0.0, 1.0)(jitter));
    log::Debugf("{} {}: {}; attempt {} of {} in {}", service_.id, request.url, failure, attempt + 1, kMaxAttempts,
                core::DurationText(delay));
    (config_.Clock ? *config_.Clock : core::SystemClock()).Sleep(delay);
  }
}

core::Result<nlohmann::json> ServiceClient::CallJson(std::string_view target, const nlohmann::json& input) {
  xnet::HttpRequest request;
  request.method = "POST";
  request.url = endpoint_ + "/";
  request.headers.emplace("Content-Type", "application/x-amz-json-1.1");
  request.headers.emplace("X-Amz-Target", std::string(target));
  request.hasBody = true;
  // dump() throws on strings that are not valid UTF-8, so such input raises an exception instead
  // of giving a failed result.
  request.body = input.dump();
  auto response = send(request, true);
  if (!response) return core::Fail(response.error());
  // Tested before parsing, as an empty body would otherwise be reported as malformed JSON.
  if (response->body.empty()) return core::Fail(ErrUnexpectedEOF);
  auto doc = nlohmann::json::parse(response->body, nullptr, false);
  if (doc.is_discarded()) return core::Fail(fmt::format("{}: malformed JSON answer", target));
  return doc;
}

// With sign false the form goes out without credentials being asked for, which suits actions that
// prove identity by their parameters.
core::Result<XmlElement> ServiceClient::CallQuery(std::string_view action, std::string_view version,
                                                  const QueryParams& params, bool sign) {
  QueryParams form = {{"Action", std::string(action)}, {"Version", std::string(version)}};
  form.insert(form.end(), params.begin(), params.end());
  xnet::HttpRequest request;
  request.method = "POST";
  request.url = endpoint_ + "/";
  request.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.hasBody = true;
  request.body = FormEncode(form);
  auto response = send(request, sign);
  if (!response) return core::Fail(response.error());
  if (response->body.empty()) return core::Fail(ErrUnexpectedEOF);
  auto doc = ParseXml(response->body);
  // Names the action, since a parser's message alone would not tell which call failed.
  if (!doc) return core::Fail(doc.error().Wrapped(fmt::format("{}: ", action)));
  return doc;
}

}  // namespace tq::aws

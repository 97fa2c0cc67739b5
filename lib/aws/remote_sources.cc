// Container and instance-metadata credentials: small HTTP services on
// link-local (or, for tests and sidecars, loopback) addresses.

#include "lib/aws/credential_sources.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/aws/client.h"
#include "lib/aws/sts.h"
#include "lib/core/text.h"
#include "lib/xnet/addr.h"
#include "lib/xnet/url.h"

namespace tq::aws {
namespace {

constexpr std::string_view kContainerHost = "http://169.254.170.2";
constexpr std::string_view kImdsV4 = "http://169.254.169.254";
constexpr std::string_view kImdsV6 = "http://[fd00:ec2::254]";
constexpr std::string_view kImdsTokenPath = "/latest/api/token";
// Ends in a slash because the role name is appended to it directly.
constexpr std::string_view kImdsRolesPath = "/latest/meta-data/iam/security-credentials/";
constexpr std::string_view kImdsRegionPath = "/latest/meta-data/placement/region";
// Text because it is sent as a header value. It counts seconds, so 21600 is six hours.
constexpr std::string_view kImdsTokenTTL = "21600";

// A missing key and a value of another type both read as "". The type check matters because
// get<std::string>() throws on a number or an object.
std::string jsonString(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// The answer format both services share.
core::Result<Credentials> credentialsFromJson(const std::string& body, const std::string& source) {
  // The last argument turns parse exceptions off; bad text then gives a discarded value, tested on
  // the next line.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Fail("malformed credentials answer");
  Credentials out;
  out.AccessKeyId = jsonString(doc, "AccessKeyId");
  out.SecretAccessKey = jsonString(doc, "SecretAccessKey");
  out.SessionToken = jsonString(doc, "Token");
  out.Source = source;
  // Both halves of the key are required. The session token may be missing.
  if (out.AccessKeyId.empty() || out.SecretAccessKey.empty()) return core::Fail("answer without credentials");
  // Without an expiration Expires stays unset, but one that cannot be parsed fails the whole
  // answer, so that credentials that do expire are not taken for lasting ones.
  if (std::string expiration = jsonString(doc, "Expiration"); !expiration.empty()) {
    auto when = ParseTimestamp(expiration);
    if (!when) return core::Fail(when.error());
    out.Expires = *when;
  }
  return out;
}

std::string trimRight(std::string_view text) { return std::string(core::TrimRight(text, "\n\r ")); }

// Plain HTTP carries the credentials in clear text: allowed only to this
// host and to the container agents' fixed addresses.
bool allowedPlainHost(const std::string& host) {
  if (host == "localhost") return true;
  xnet::IP ip = xnet::ParseIP(host);
  if (!ip) return false;
  if (ip.IsLoopback()) return true;
  for (const char* agent : {"169.254.170.2", "169.254.170.23", "fd00:ec2::23"})
    if (ip.Equal(xnet::ParseIP(agent))) return true;
  return false;
}

// The relative form wins when both variables are set. An empty string means neither is set, which
// the caller reports as a source not in use, while an error means the setting cannot be used.
core::Result<std::string> containerURL() {
  if (std::string relative = Getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !relative.empty())
    return std::string(kContainerHost) + relative;
  std::string full = Getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty()) return std::string();
  auto url = xnet::ParseURL(full);
  if (!url) return core::Fail(url.error());
  // Any host will do over https; the address rule applies to plain http only.
  if (url->scheme == "https" && !url->host.empty()) return full;
  if (url->scheme == "http" && allowedPlainHost(url->Hostname())) return full;
  return core::Fail(
      fmt::format("AWS_CONTAINER_CREDENTIALS_FULL_URI {} is neither https nor a loopback or container "
                  "agent address",
                  core::Quote(full)));
}

core::Result<std::string> containerAuthorization() {
  std::string token;
  // The file takes precedence, and one that cannot be read is an error: the variable is not tried
  // instead. It is read on each call, so a token replaced on disk is picked up.
  if (std::string file = Getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto text = ReadTextFile(file);
    if (!text) return core::Fail(text.error());
    token = trimRight(*text);
  } else {
    token = Getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // The token becomes a header value, where a line break could start another header. Line ends at
  // the end of a file were trimmed above; the variable's text is not trimmed, so "abc\n" is
  // refused there.
  if (token.find_first_of("\r\n") != std::string::npos)
    return core::Fail("the container authorization token contains a line break");
  return token;
}

// The first setting found decides: the endpoint from the environment, then from the profile, then
// the mode from the environment, then from the profile. Without any of them the IPv4 address is
// used.
std::string imdsEndpoint(const Config& config) {
  std::string endpoint = Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = config.Shared.Get(config.Profile, "ec2_metadata_service_endpoint").value_or("");
  if (endpoint.empty()) {
    std::string mode = Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    if (mode.empty()) mode = config.Shared.Get(config.Profile, "ec2_metadata_service_endpoint_mode").value_or("");
    // Only these two spellings choose IPv6; other text means IPv4.
    endpoint = mode == "IPv6" || mode == "ipv6" ? kImdsV6 : kImdsV4;
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  // The path constants begin with a slash, so one left at the end here would be doubled.
  return endpoint;
}

core::Result<xnet::HttpResponse> imdsGet(xnet::HttpClient& http, const std::string& url, const std::string& token) {
  xnet::HttpRequest request;
  request.url = url;
  request.timeout = kInstanceMetadataTimeout;
  // An empty token is the token-less form, in which the header is left out altogether.
  if (!token.empty()) request.headers.emplace("X-aws-ec2-metadata-token", token);
  auto response = http.Do(request);
  if (!response) return core::Fail(response.error());
  if (response->status != 200) return core::Fail(fmt::format("GET {}: {}", url, response->statusText));
  return response;
}

}  // namespace

// There are three outcomes: an error when the source is set up but fails, an answer with a reason
// and no credentials when it is not set up, and credentials with an empty reason.
SourceResult ContainerCredentials(const Config& config) {
  auto url = containerURL();
  if (!url) return core::Fail(url.error());
  if (url->empty())
    return SourceAnswer{{},
                        "neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI set"};
  auto authorization = containerAuthorization();
  if (!authorization) return core::Fail(authorization.error());

  xnet::HttpRequest request;
  request.url = *url;
  request.timeout = kContainerTimeout;
  // The token is sent exactly as given; a scheme such as "Bearer" has to be part of it.
  if (!authorization->empty()) request.headers.emplace("Authorization", *authorization);
  auto response = config.HttpClient()->Do(request);
  if (!response) return core::Fail(response.error());
  // Agents answer errors with a JSON code and message, which ErrorText puts into one line.
  if (response->status != 200) return core::Fail(ErrorText(*response));
  auto credentials = credentialsFromJson(response->body, "container credentials");
  if (!credentials) return core::Fail(credentials.error());
  return SourceAnswer{*credentials, ""};
}

namespace {

// A session token of the metadata service, or "" where the service has none
// and the token-less form is allowed.
core::Result<std::string> imdsToken(xnet::HttpClient& http, const std::string& endpoint) {
  xnet::HttpRequest tokenRequest;
  tokenRequest.method = "PUT";
  tokenRequest.url = endpoint + std::string(kImdsTokenPath);
  tokenRequest.timeout = kInstanceMetadataTimeout;
  tokenRequest.headers.emplace("X-aws-ec2-metadata-token-ttl-seconds", std::string(kImdsTokenTTL));
  tokenRequest.hasBody = true;
  auto tokenAnswer = http.Do(tokenRequest);
  // No answer at all is an error. Only a service that replies with one of the statuses below leads
  // to the token-less form.
  if (!tokenAnswer) return core::Fail(tokenAnswer.error());
  if (tokenAnswer->status == 200) return trimRight(tokenAnswer->body);
  if (tokenAnswer->status == 403 || tokenAnswer->status == 404 || tokenAnswer->status == 405) {
    // A metadata service without session tokens (or with them switched
    // off): the token-less form, unless the administrator forbade it.
    if (EnvIsTrue("AWS_EC2_METADATA_V1_DISABLED"))
      return core::Fail(
          fmt::format("no session token ({}) and AWS_EC2_METADATA_V1_DISABLED is set", tokenAnswer->statusText));
    // imdsGet takes the empty token as a sign to send no token header.
    return std::string();
  }
  return core::Fail(fmt::format("PUT {}: {}", tokenRequest.url, tokenAnswer->statusText));
}

// Keeps an unexpected body, such as an HTML page sent with status 200, from being used as a
// region: "eu-west-1" passes, while "<html>" and "EU-WEST-1" do not.
bool regionName(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Fetches a session token first and then the region with it. Being disabled is an error here
// because there is no region to return, while InstanceMetadataCredentials reports it as a source
// not in use.
core::Result<std::string> InstanceMetadataRegion(const Config& config) {
  if (EnvIsTrue("AWS_EC2_METADATA_DISABLED"))
    return core::Fail("instance metadata disabled by AWS_EC2_METADATA_DISABLED");
  const std::string endpoint = imdsEndpoint(config);
  auto http = config.HttpClient();
  auto token = imdsToken(*http, endpoint);
  if (!token) return core::Fail(token.error());
  auto answer = imdsGet(*http, endpoint + std::string(kImdsRegionPath), *token);
  if (!answer) return core::Fail(answer.error());
  // Trimmed before the check, since a trailing line break would fail it.
  std::string region = trimRight(answer->body);
  if (!regionName(region)) return core::Fail(fmt::format("instance metadata: not a region: {}", core::Quote(region)));
  return region;
}

// Needs up to three requests in order: the session token, the role's name, and the credentials
// under that name. The same token goes with both reads.
SourceResult InstanceMetadataCredentials(const Config& config) {
  if (EnvIsTrue("AWS_EC2_METADATA_DISABLED")) return SourceAnswer{{}, "disabled by AWS_EC2_METADATA_DISABLED"};
  const std::string endpoint = imdsEndpoint(config);
  auto http = config.HttpClient();
  auto tokenAnswer = imdsToken(*http, endpoint);
  if (!tokenAnswer) return core::Fail(tokenAnswer.error());
  const std::string token = *tokenAnswer;

  const std::string rolesURL = endpoint + std::string(kImdsRolesPath);
  auto roles = imdsGet(*http, rolesURL, token);
  if (!roles) return core::Fail(roles.error());
  // Only the first line of the list is used; trimming also removes the "\r" of a CRLF line end.
  std::string role = trimRight(core::Split(roles->body, '\n').front());
  if (role.empty()) return core::Fail("no instance role found");
  auto answer = imdsGet(*http, rolesURL + role, token);
  if (!answer) return core::Fail(answer.error());
  // Parsed here just to look at "Code". A body that is no JSON object skips the check and is
  // refused by credentialsFromJson below.
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (doc.is_object()) {
    // The service can report a failure in a body sent with status 200. Checking the code first
    // gives its own message in place of the vaguer "answer without credentials".
    if (std::string code = jsonString(doc, "Code"); !code.empty() && code != "Success")
      return core::Fail(fmt::format("instance role {}: {}: {}", core::Quote(role), code, jsonString(doc, "Message")));
  }
  auto credentials = credentialsFromJson(answer->body, "instance metadata (role " + role + ")");
  if (!credentials) return core::Fail(credentials.error());
  return SourceAnswer{*credentials, ""};
}

}  // namespace tq::aws

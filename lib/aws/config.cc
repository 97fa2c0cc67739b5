/*
 * Gathers the AWS settings from options, environment and shared files, then answers questions
 * about endpoints and signing regions from them. LoadDefaultConfig works in order of dependency:
 * the shared files come first because the profile check and the region fallback read them, and the
 * credentials chain comes last because it copies the configuration as it stands. An empty region
 * is not a load error; it surfaces later as ErrNoRegion, except for STS, which has a global
 * endpoint.
 */
#include "lib/aws/config.h"

#include <fmt/format.h>

#include "lib/core/text.h"

namespace tq::aws {

const core::Error ErrNoRegion =
    core::Error::Fixed("no AWS region: set AWS_REGION or the profile's region in the shared config file");

namespace {

// Turns a service id into the tail of a variable name: "My Svc-2" becomes "MY_SVC_2". The case
// change is plain ASCII, so the process locale has no say in it.
std::string upperId(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == ' ' || c == '-') out += '_';
    else if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    else out += c;
  }
  return out;
}

}  // namespace

std::shared_ptr<xnet::HttpClient> Config::HttpClient() const { return Http ? Http : xnet::DefaultClient(); }

core::TimePoint Config::Now() const { return (Clock ? *Clock : core::SystemClock()).Now(); }

core::Result<std::string> Config::ResolveEndpoint(const ServiceInfo& service, const std::string& clientSetting) const {
  if (!clientSetting.empty()) return clientSetting;
  if (!EndpointUrl.empty()) return EndpointUrl;
  if (!IgnoreConfiguredEndpoints) {
    std::string variable = "AWS_ENDPOINT_URL_" + upperId(service.id);
    // The environment is read on each call, not at load time. A variable set to an empty text
    // counts as unset and the search moves on.
    if (std::string specific = Getenv(variable.c_str()); !specific.empty()) return specific;
    if (std::string general = Getenv("AWS_ENDPOINT_URL"); !general.empty()) return general;
    if (auto profile = Shared.Get(Profile, "endpoint_url"); profile && !profile->empty()) return *profile;
  }
  if (Region.empty()) {
    if (service.id == kSTS.id) return std::string("https://sts.amazonaws.com");
    return core::Fail(ErrNoRegion);
  }
  std::string_view domain = Region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://{}.{}.{}", service.endpointPrefix, Region, domain);
}

core::Result<std::string> Config::SigningRegion(const ServiceInfo& service) const {
  if (!Region.empty()) return Region;
  if (service.id == kSTS.id) return std::string("us-east-1");
  return core::Fail(ErrNoRegion);
}

core::Result<Config> LoadDefaultConfig(const LoadOptions& options) {
  Config config;
  config.Http = options.Http;
  config.Clock = options.Clock;

  auto shared = LoadSharedConfig();
  if (!shared) return core::Fail(shared.error());
  config.Shared = std::move(*shared);

  config.Profile = options.Profile;
  if (config.Profile.empty()) config.Profile = Getenv("AWS_PROFILE");
  if (config.Profile.empty()) config.Profile = Getenv("AWS_DEFAULT_PROFILE");
  // Must be noted before the fallback to "default": a missing default profile is normal, while a
  // missing profile that somebody named is an error.
  config.ProfileExplicit = !config.Profile.empty();
  if (config.Profile.empty()) config.Profile = "default";
  if (config.ProfileExplicit && !config.Shared.HasProfile(config.Profile))
    return core::Fail(fmt::format("failed to get shared config profile, {}", config.Profile));

  auto fromProfile = [&](const char* key) { return config.Shared.Get(config.Profile, key).value_or(""); };

  config.Region = options.Region;
  if (config.Region.empty()) config.Region = Getenv("AWS_REGION");
  if (config.Region.empty()) config.Region = Getenv("AWS_DEFAULT_REGION");
  if (config.Region.empty()) config.Region = fromProfile("region");

  config.IgnoreConfiguredEndpoints = EnvIsTrue("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") ||
                                     core::AsciiLower(fromProfile("ignore_configured_endpoint_urls")) == "true";
  config.EndpointUrl = options.EndpointUrl;

  // The chain takes a copy, so a field set after this line would not reach the credential sources.
  config.Credentials = NewDefaultCredentialsChain(config);
  return config;
}

}  // namespace tq::aws

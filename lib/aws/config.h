#pragma once
// The default AWS configuration of the environment, resolved the way AWS
// tools resolve it: the profile, the region, endpoint overrides and the
// standard credential chain.

#include <memory>
#include <string>
#include <string_view>

#include "lib/aws/credentials.h"
#include "lib/aws/shared_config.h"
#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/xnet/http.h"

namespace tq::aws {

// What identifies a service for endpoints and signatures; views of static
// texts.
struct ServiceInfo {
  std::string_view id;              // "SSM": AWS_ENDPOINT_URL_<ID> names it
  std::string_view signingName;     // "ssm": the credential scope
  std::string_view endpointPrefix;  // "ssm": https://ssm.<region>.amazonaws.com
};
inline constexpr ServiceInfo kSSM{"SSM", "ssm", "ssm"};
inline constexpr ServiceInfo kSTS{"STS", "sts", "sts"};
inline constexpr ServiceInfo kRDS{"RDS", "rds", "rds"};

// Settings that take precedence over the environment; empty means "as the
// environment says".
struct LoadOptions {
  std::string Profile{};
  std::string Region{};
  std::string EndpointUrl{};
  // Null: every request goes through xnet::DefaultClient(), looked up at
  // the time of the request so that NetSetup's client is used once
  // installed.
  std::shared_ptr<xnet::HttpClient> Http{};
  core::Clock* Clock = nullptr;  // null: the system clock
};

extern const core::Error
    ErrNoRegion;  // "no AWS region: set AWS_REGION or the profile's region in the shared config file"

struct Config {
  std::string Profile;
  bool ProfileExplicit = false;  // named by an option or AWS_PROFILE
  std::string Region;            // "" when none was found
  std::string EndpointUrl;       // the program's override (LoadOptions), "" when none
  bool IgnoreConfiguredEndpoints = false;
  SharedConfig Shared;
  std::shared_ptr<CredentialsProvider> Credentials;
  std::shared_ptr<xnet::HttpClient> Http;
  core::Clock* Clock = nullptr;

  std::shared_ptr<xnet::HttpClient> HttpClient() const;
  core::TimePoint Now() const;
  // The first of: the per-client setting, the program's override,
  // AWS_ENDPOINT_URL_<ID>, AWS_ENDPOINT_URL, the profile's endpoint_url
  // (these three unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true), the
  // service's public endpoint in the region. Only the last needs the
  // region; STS without a region uses its global endpoint.
  core::Result<std::string> ResolveEndpoint(const ServiceInfo& service, const std::string& clientSetting = "") const;
  // The region in signatures: the configured one, or us-east-1 for the
  // global STS endpoint.
  core::Result<std::string> SigningRegion(const ServiceInfo& service) const;
};

// The region of the EC2 instance this runs on, from its metadata service
// (IMDSv2, the endpoint settings of the credential chain); an error where
// there is none or AWS_EC2_METADATA_DISABLED=true. Clients ask for it only
// when nothing else names a region.
core::Result<std::string> InstanceMetadataRegion(const Config& config);

// Reads the environment and the shared files. Fails when a shared file
// cannot be read or parsed, or when a profile named explicitly exists in
// neither file ("failed to get shared config profile, <name>").
// Credentials are resolved later, on the first signed request.
core::Result<Config> LoadDefaultConfig(const LoadOptions& options = {});

}  // namespace tq::aws

#pragma once
// The sources of the credential chain, one operation each (environment,
// profiles and web identity in credentials.cc, the HTTP services in
// remote_sources.cc). A source either
// finds credentials, or is not configured (`lack` says what is missing), or
// fails (an error: it is configured but broken or unreachable).

#include <optional>
#include <string>

#include "lib/aws/config.h"
#include "lib/aws/sigv4.h"
#include "lib/core/error.h"

namespace tq::aws {

struct SourceAnswer {
  std::optional<Credentials> credentials;
  std::string lack;
};
using SourceResult = core::Result<SourceAnswer>;

// Time limits of the link-local services: they answer in milliseconds where
// they exist, and a host without them must not wait long.
inline constexpr core::Duration kContainerTimeout = std::chrono::seconds(2);
inline constexpr core::Duration kInstanceMetadataTimeout = std::chrono::seconds(1);

SourceResult EnvironmentCredentials();
SourceResult ProfileCredentials(const Config& config, const std::string& profile);
SourceResult WebIdentityCredentials(const Config& config);
SourceResult ContainerCredentials(const Config& config);
SourceResult InstanceMetadataCredentials(const Config& config);

}  // namespace tq::aws

#pragma once
// The STS operations the credential chain needs.

#include <string>

#include "lib/aws/config.h"
#include "lib/aws/sigv4.h"
#include "lib/core/error.h"

namespace tq::aws {

struct AssumeRoleInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::string ExternalId;   // optional
  int DurationSeconds = 0;  // 0: the role's default
};

// Exchanges an OpenID Connect token for role credentials; the call itself
// is not signed.
core::Result<Credentials> AssumeRoleWithWebIdentity(const Config& config, const std::string& roleArn,
                                                    const std::string& sessionName, const std::string& token);
// Role credentials for the identity of config.Credentials.
core::Result<Credentials> AssumeRole(const Config& config, const AssumeRoleInput& input);

// "2024-01-02T03:04:05Z", with optional fraction and a "Z" or ±hh:mm zone.
core::Result<core::TimePoint> ParseTimestamp(std::string_view text);

}  // namespace tq::aws

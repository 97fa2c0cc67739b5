#pragma once
// Where AWS credentials come from: the standard chain of the AWS tools, in
// this order, the first source that is configured deciding:
//   1. environment: AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (or
//      AWS_ACCESS_KEY + AWS_SECRET_KEY), AWS_SESSION_TOKEN;
//   2. the profile in the shared files: static keys, or role_arn with
//      web_identity_token_file, source_profile or credential_source;
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN
//      (AWS_ROLE_SESSION_NAME) through STS AssumeRoleWithWebIdentity;
//   4. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or
//      AWS_CONTAINER_CREDENTIALS_FULL_URI, with
//      AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE);
//   5. instance metadata (IMDSv2: a token, then the role's credentials),
//      unless AWS_EC2_METADATA_DISABLED=true; AWS_EC2_METADATA_SERVICE_ENDPOINT
//      moves it.
// A configured source that fails ends the search with its error (a broken
// setup is reported rather than hidden behind another identity). When none
// gives credentials, the error lists what each source lacked.

#include <memory>
#include <string>

#include "lib/aws/sigv4.h"
#include "lib/core/error.h"

namespace tq::aws {

struct Config;

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Safe for concurrent use.
  virtual core::Result<Credentials> Retrieve() = 0;
};

// Credentials re-used until five minutes before they expire.
inline constexpr std::chrono::minutes kCredentialsRefreshWindow{5};

// "no valid AWS credentials found", followed by what each source lacked.
inline constexpr std::string_view kNoCredentials = "no valid AWS credentials found";

std::shared_ptr<CredentialsProvider> NewStaticCredentials(Credentials credentials);
// The chain above, for the profile, region, endpoints and HTTP client of
// `config` (copied; its Credentials member is not used).
std::shared_ptr<CredentialsProvider> NewDefaultCredentialsChain(const Config& config);

}  // namespace tq::aws

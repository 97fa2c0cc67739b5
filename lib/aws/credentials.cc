/*
 * Finds AWS credentials and holds on to them until they near their expiry. The chain asks its
 * sources in turn, and they share one form of answer: credentials, a text saying what is missing,
 * or an error. A missing setup lets the search go on, while a half-made one ends it. Role profiles
 * make profileCredentials and roleSource call each other, one level deeper per source profile, and
 * the credentials found at the bottom sign the AssumeRole request of the level above.
 */
#include "lib/aws/credentials.h"

#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/aws/config.h"
#include "lib/aws/credential_sources.h"
#include "lib/aws/sts.h"
#include "lib/core/text.h"
#include "lib/log/log.h"

namespace tq::aws {
namespace {

// Profiles whose role's source is another profile with a role: a longer
// chain than anyone configures is a loop.
constexpr int kMaxRoleChain = 5;

// A configured name wins. The fallback ends in the time of the configuration's clock, so a fixed
// clock gives a repeatable name.
std::string sessionName(const Config& config, std::string configured) {
  if (!configured.empty()) return configured;
  return fmt::format("tq-warden-{}", core::TsFromTime(config.Now()));
}

// Shared by role profiles with a token file and by the environment's web identity variables. The
// token file is read anew on each call, so a token replaced on disk is picked up at the next
// refresh.
SourceResult webIdentity(const Config& config, const std::string& roleArn, const std::string& session,
                         const std::string& tokenFile) {
  auto token = ReadTextFile(tokenFile);
  if (!token) return core::Fail(token.error());
  // Tokens written by hand often end in a newline; a JWT never does.
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r' || token->back() == ' ')) token->pop_back();
  auto credentials = AssumeRoleWithWebIdentity(config, roleArn, sessionName(config, session), *token);
  if (!credentials) return core::Fail(credentials.error());
  credentials->Source = "web identity (" + roleArn + ")";
  return SourceAnswer{*credentials, ""};
}

SourceResult profileCredentials(const Config& config, const std::string& profile, int depth);

// The identity a role profile starts from.
SourceResult roleSource(const Config& config, const std::string& profile, int depth) {
  auto get = [&](const char* key) { return config.Shared.Get(profile, key).value_or(""); };
  const std::string sourceProfile = get("source_profile");
  const std::string credentialSource = get("credential_source");
  if (!sourceProfile.empty() && !credentialSource.empty())
    return core::Fail(fmt::format("profile {} sets both source_profile and credential_source", core::Quote(profile)));

  // Starts as an answer without credentials, so a profile that is its own source but lacks one of
  // the two keys ends in the "has no credentials" error below.
  SourceResult source = SourceAnswer{};
  std::string what;
  if (!sourceProfile.empty()) {
    what = fmt::format("source profile {}", core::Quote(sourceProfile));
    // Checked here because profileCredentials reports an unknown profile as a mere lack, which
    // would surface as "has no credentials" and hide the real cause.
    if (!config.Shared.HasProfile(sourceProfile)) return core::Fail(fmt::format("{} does not exist", what));
    // A profile that is its own source holds the keys the role starts from.
    if (sourceProfile == profile) {
      // The keys are read directly: going through profileCredentials would meet the same role_arn
      // again and recurse up to the depth limit.
      std::string id = get("aws_access_key_id"), secret = get("aws_secret_access_key");
      if (!id.empty() && !secret.empty())
        source = SourceAnswer{Credentials{id, secret, get("aws_session_token"), std::nullopt, what}, ""};
    } else {
      source = profileCredentials(config, sourceProfile, depth + 1);
    }
  } else if (!credentialSource.empty()) {
    what = "credential_source " + credentialSource;
    // The names are compared exactly, including case; "environment" is refused as unsupported.
    if (credentialSource == "Environment") source = EnvironmentCredentials();
    else if (credentialSource == "Ec2InstanceMetadata") source = InstanceMetadataCredentials(config);
    else if (credentialSource == "EcsContainer") source = ContainerCredentials(config);
    else return core::Fail(fmt::format("unsupported credential_source {}", core::Quote(credentialSource)));
  } else {
    return core::Fail(
        fmt::format("profile {} sets role_arn without source_profile, credential_source or web_identity_token_file",
                    core::Quote(profile)));
  }
  // Each level adds its own prefix, so an error from deep in a chain reads as the path to it:
  // source profile "b": source profile "a": and so on.
  if (!source) return core::Fail(source.error().Wrapped(what + ": "));
  // A lack turns into an error at this point. The role names this source, so falling through to
  // another identity would hide a broken setup.
  if (!source->credentials) return core::Fail(fmt::format("{} has no credentials", what));
  return source;
}

// The order of the checks decides: role_arn comes before static keys, so a profile with both
// assumes the role. An unknown or empty profile is a lack and the chain goes on; half a key pair,
// credential_process and SSO settings are errors that stop it.
SourceResult profileCredentials(const Config& config, const std::string& profile, int depth) {
  const SharedConfig& shared = config.Shared;
  if (!shared.HasProfile(profile)) {
    return SourceAnswer{{},
                        fmt::format("profile {} not found in {} or {}", core::Quote(profile),
                                    shared.credentialsPath.empty() ? "(no credentials file)" : shared.credentialsPath,
                                    shared.configPath.empty() ? "(no config file)" : shared.configPath)};
  }
  auto get = [&](const char* key) { return shared.Get(profile, key).value_or(""); };

  if (const std::string roleArn = get("role_arn"); !roleArn.empty()) {
    // The profile asked for has depth 0 and each source profile adds one, so role profiles at
    // depths 0 to 4 pass and one at depth 5 fails. The limit applies to profiles with a role;
    // plain keys at depth 5 are still accepted.
    if (depth >= kMaxRoleChain)
      return core::Fail(fmt::format("profile {}: more than {} chained roles", core::Quote(profile), kMaxRoleChain));
    // Looked at before roleSource because the token itself proves the identity and no source
    // credentials are needed. A token file therefore wins over source_profile and
    // credential_source.
    if (const std::string tokenFile = get("web_identity_token_file"); !tokenFile.empty())
      return webIdentity(config, roleArn, get("role_session_name"), ExpandHome(tokenFile));
    auto source = roleSource(config, profile, depth);
    if (!source) return source;
    AssumeRoleInput input{roleArn, sessionName(config, get("role_session_name")), get("external_id"), 0};
    if (std::string duration = get("duration_seconds"); !duration.empty()) {
      auto seconds = core::ParseInt(duration, 32);
      if (!seconds)
        return core::Fail(
            fmt::format("profile {}: duration_seconds: {}", core::Quote(profile), seconds.error().Message()));
      input.DurationSeconds = static_cast<int>(*seconds);
    }
    // AssumeRole takes its signing credentials from the configuration it is given. The copy
    // carries those of the source; the chain's own configuration has none, since its constructor
    // drops them.
    Config assumer = config;
    assumer.Credentials = NewStaticCredentials(*source->credentials);
    auto credentials = AssumeRole(assumer, input);
    if (!credentials) return core::Fail(credentials.error());
    credentials->Source = fmt::format("role {} of profile {}", roleArn, core::Quote(profile));
    return SourceAnswer{*credentials, ""};
  }

  const std::string id = get("aws_access_key_id"), secret = get("aws_secret_access_key");
  if (!id.empty() && !secret.empty())
    return SourceAnswer{Credentials{id, secret, get("aws_session_token"), std::nullopt,
                                    fmt::format("shared profile {}", core::Quote(profile))},
                        ""};
  if (!id.empty() || !secret.empty())
    return core::Fail(
        fmt::format("profile {} has only one of aws_access_key_id and aws_secret_access_key", core::Quote(profile)));
  if (!get("credential_process").empty())
    return core::Fail(fmt::format("profile {}: credential_process is not supported", core::Quote(profile)));
  if (!get("sso_session").empty() || !get("sso_start_url").empty())
    return core::Fail(fmt::format("profile {}: SSO credentials are not supported", core::Quote(profile)));
  return SourceAnswer{{}, fmt::format("profile {} has no credentials", core::Quote(profile))};
}

// Needs no lock: the credentials do not change after construction, and each caller gets a copy.
class staticProvider final : public CredentialsProvider {
 public:
  explicit staticProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  core::Result<Credentials> Retrieve() override { return credentials_; }

 private:
  Credentials credentials_;
};

// Runs the search on demand and remembers the result. The lock is held during the whole search, so
// concurrent callers wait for one lookup instead of starting their own.
class chainProvider final : public CredentialsProvider {
 public:
  explicit chainProvider(Config config) : config_(std::move(config)) {
    // The chain is the configuration's provider: holding itself through
    // the copy would keep it alive forever.
    config_.Credentials.reset();
  }

  core::Result<Credentials> Retrieve() override {
    std::lock_guard lock(mu_);
    // Credentials without an expiry are kept for the provider's lifetime. Those that expire at
    // 23:13:20 are reused before 23:08:20 and looked up again from then on. A failed search is not
    // remembered, so the next call tries again.
    if (cached_ && (!cached_->Expires || config_.Now() < *cached_->Expires - kCredentialsRefreshWindow))
      return *cached_;
    auto found = resolve();
    if (!found) return found;
    log::Debugf("AWS credentials from {}", found->Source);
    cached_ = *found;
    return found;
  }

 private:
  core::Result<Credentials> resolve() {
    struct source {
      const char* name;
      std::function<SourceResult()> find;
    };
    // The names prefix the messages, and "instance metadata" is also compared below to soften that
    // source's errors, so the two texts must stay equal. It has to remain last as well, because
    // its error leaves the loop.
    const source sources[] = {
        {"environment", [] { return EnvironmentCredentials(); }},
        {"shared profile", [this] { return profileCredentials(config_, config_.Profile, 0); }},
        {"web identity", [this] { return WebIdentityCredentials(config_); }},
        {"container credentials", [this] { return ContainerCredentials(config_); }},
        {"instance metadata", [this] { return InstanceMetadataCredentials(config_); }},
    };
    std::vector<std::string> lacks;
    for (const auto& s : sources) {
      auto answer = s.find();
      if (!answer) {
        // Off EC2 the metadata service is simply absent: that is the usual
        // end of a chain with nothing configured, not a broken source.
        if (std::string_view(s.name) == "instance metadata") {
          lacks.push_back(fmt::format("{}: {}", s.name, answer.error().Message()));
          break;
        }
        return core::Fail(answer.error().Wrapped(fmt::format("{}: ", s.name)));
      }
      if (answer->credentials) return *answer->credentials;
      lacks.push_back(fmt::format("{}: {}", s.name, answer->lack));
    }
    return core::Fail(fmt::format("{} ({})", kNoCredentials, core::Join(lacks, "; ")));
  }

  Config config_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

}  // namespace

// The id and the secret fall back to their older names separately, so a pair may mix
// AWS_ACCESS_KEY_ID with AWS_SECRET_KEY. One half without the other is an error, which keeps the
// chain from picking a different identity.
SourceResult EnvironmentCredentials() {
  std::string id = Getenv("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = Getenv("AWS_ACCESS_KEY");
  std::string secret = Getenv("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = Getenv("AWS_SECRET_KEY");
  if (id.empty() && secret.empty()) return SourceAnswer{{}, "AWS_ACCESS_KEY_ID not set"};
  if (secret.empty()) return core::Fail("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
  if (id.empty()) return core::Fail("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
  return SourceAnswer{Credentials{id, secret, Getenv("AWS_SESSION_TOKEN"), std::nullopt, "environment"}, ""};
}

SourceResult ProfileCredentials(const Config& config, const std::string& profile) {
  return profileCredentials(config, profile, 0);
}

SourceResult WebIdentityCredentials(const Config& config) {
  const std::string tokenFile = Getenv("AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string roleArn = Getenv("AWS_ROLE_ARN");
  // The token file decides whether this source counts as configured: AWS_ROLE_ARN alone is a lack,
  // the token file alone an error.
  if (tokenFile.empty()) return SourceAnswer{{}, "AWS_WEB_IDENTITY_TOKEN_FILE not set"};
  if (roleArn.empty()) return core::Fail("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not");
  return webIdentity(config, roleArn, Getenv("AWS_ROLE_SESSION_NAME"), ExpandHome(tokenFile));
}

std::shared_ptr<CredentialsProvider> NewStaticCredentials(Credentials credentials) {
  return std::make_shared<staticProvider>(std::move(credentials));
}

std::shared_ptr<CredentialsProvider> NewDefaultCredentialsChain(const Config& config) {
  return std::make_shared<chainProvider>(config);
}

}  // namespace tq::aws

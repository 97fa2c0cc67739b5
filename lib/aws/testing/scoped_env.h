/*
 * Changes the process environment through a guard object and undoes the changes in its destructor.
 * Set, Unset and ClearAws record a variable's old state before they touch it, and return the guard
 * so that calls can be chained, ClearAws first and then Set for what the test needs. The
 * environment belongs to the whole process, so no other thread should use it during a change, and
 * overlapping guards must end in reverse order of their creation.
 */
#pragma once
// Environment variables set or removed for the life of a test, restored
// (to their value or to absence) when it ends.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tq::aws::testing {

// Every AWS variable the library reads; a guard clears them all first so
// the host's own AWS set-up cannot leak into a test.
inline const char* const kAwsVariables[] = {"AWS_ACCESS_KEY_ID",
                                            "AWS_ACCESS_KEY",
                                            "AWS_SECRET_ACCESS_KEY",
                                            "AWS_SECRET_KEY",
                                            "AWS_SESSION_TOKEN",
                                            "AWS_PROFILE",
                                            "AWS_DEFAULT_PROFILE",
                                            "AWS_REGION",
                                            "AWS_DEFAULT_REGION",
                                            "AWS_SHARED_CREDENTIALS_FILE",
                                            "AWS_CONFIG_FILE",
                                            "AWS_WEB_IDENTITY_TOKEN_FILE",
                                            "AWS_ROLE_ARN",
                                            "AWS_ROLE_SESSION_NAME",
                                            "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                            "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                            "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                                            "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                                            "AWS_EC2_METADATA_DISABLED",
                                            "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                                            "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
                                            "AWS_EC2_METADATA_V1_DISABLED",
                                            "AWS_ENDPOINT_URL",
                                            "AWS_ENDPOINT_URL_RDS",
                                            "AWS_ENDPOINT_URL_SSM",
                                            "AWS_ENDPOINT_URL_STS",
                                            "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
                                            "HOME"};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      // A variable that was empty is put back as empty; only one that did not exist is removed.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // A copy would hold the same saved values and restore them a second time, possibly over later
  // changes.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
    return *this;
  }
  // Clears every AWS variable and HOME.
  ScopedEnv& ClearAws() {
    // Goes through Unset, so each old value is saved first. Values given earlier to Set for these
    // names are lost, which is why this call belongs before them.
    for (const char* name : kAwsVariables) Unset(name);
    return *this;
  }

 private:
  void save(const std::string& name) {
    // The first save wins. If X was "0" and the test sets "1" and then "2", the second call must
    // not record "1", or the host's "0" would be lost.
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    // The value is copied because a later setenv or unsetenv may invalidate the pointer getenv
    // returned.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tq::aws::testing

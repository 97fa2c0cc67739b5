#pragma once
// The shared AWS configuration files every AWS tool reads: the credentials
// file (~/.aws/credentials or AWS_SHARED_CREDENTIALS_FILE, sections named
// after the profile) and the config file (~/.aws/config or AWS_CONFIG_FILE,
// sections "[default]" and "[profile name]").

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace tq::aws {

// Keys in lower case → values.
using IniSection = std::map<std::string, std::string>;
// Section name → keys.
using IniSections = std::map<std::string, IniSection>;

// The INI dialect of the AWS files: "[section]" headers, "key = value"
// lines, whole-line comments starting with "#" or ";" and inline comments
// after a blank. Indented lines below a key with an empty value form a
// nested block (per-service settings) that nothing here reads; they are
// skipped. `path` only names the file in errors.
core::Result<IniSections> ParseIni(std::string_view text, std::string_view path);

struct SharedConfig {
  std::string credentialsPath;  // "" when neither the variable nor HOME names one
  std::string configPath;
  IniSections credentials;  // by profile name
  IniSections config;       // by profile name, the "profile " prefix removed

  bool HasProfile(const std::string& profile) const;
  // A key of a profile: the credentials file first, then the config file.
  std::optional<std::string> Get(const std::string& profile, const std::string& key) const;
};

// Reads both files; a missing file counts as empty, an unreadable or
// malformed one is an error.
core::Result<SharedConfig> LoadSharedConfig();

// The environment variable's value, "" when unset.
std::string Getenv(const char* name);
// True for "true" in any case.
bool EnvIsTrue(const char* name);
// "~/x" with HOME in front; other paths unchanged.
std::string ExpandHome(const std::string& path);
// A whole file; the error names the file.
core::Result<std::string> ReadTextFile(const std::string& path);

}  // namespace tq::aws

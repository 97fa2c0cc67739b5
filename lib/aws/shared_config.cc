/*
 * Reads the two AWS files into maps keyed by profile, so that a key can be looked up without
 * knowing which file held it. LoadSharedConfig picks each path from the environment, reads the
 * file, hands the text to ParseIni and, for the config file, reduces section names to plain
 * profile names. The first failure ends the load and is returned with a prefix saying which of the
 * two files it concerns. Nothing is cached: each load reads the environment and the files afresh,
 * and the finished SharedConfig answers from memory.
 */
#include "lib/aws/shared_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/core/text.h"

namespace tq::aws {
namespace {

// Blanks around names and values; lines are already split at "\n".
std::string_view trim(std::string_view s) { return core::Trim(s, " \t\r"); }

// A "#" or ";" after a blank starts a comment; secret keys never contain
// blanks, so this cannot cut a value short.
std::string_view stripInlineComment(std::string_view value) {
  for (size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t'))
      return value.substr(0, i);
  }
  return value;
}

// Missing files are the normal case (no AWS set-up at all); other failures
// are reported so a broken file is not silently ignored.
core::Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  // An empty path means that neither the variable nor HOME named a file; it is treated like a
  // missing file.
  if (path.empty()) return std::optional<std::string>();
  auto text = ReadTextFile(path);
  if (!text) {
    if (text.error().Errno() == ENOENT) return std::optional<std::string>();
    return core::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

std::string defaultPath(const char* variable, const char* name) {
  // A variable set to an empty text counts as unset, because Getenv returns "" for both.
  std::string set = Getenv(variable);
  if (!set.empty()) return ExpandHome(set);
  std::string home = Getenv("HOME");
  if (home.empty()) return "";
  return home + "/.aws/" + name;
}

}  // namespace

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool EnvIsTrue(const char* name) { return core::AsciiLower(Getenv(name)) == "true"; }

std::string ExpandHome(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) return Getenv("HOME") + path.substr(1);
  return path;
}

core::Result<std::string> ReadTextFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno(fmt::format("open {}", path), errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::Fail(core::Error::FromErrno(fmt::format("read {}", path), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Result<IniSections> ParseIni(std::string_view text, std::string_view path) {
  IniSections sections;
  // Points into `sections`; std::map keeps its elements in place on insertion, so adding further
  // sections does not invalidate it.
  IniSection* current = nullptr;
  bool nestedBlock = false;  // inside the indented lines below "key ="
  int lineNo = 0;
  for (const auto& rawLine : core::Split(text, '\n')) {
    ++lineNo;
    std::string_view line = trim(rawLine);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Taken from rawLine, since trim has already removed the indentation. Blank lines were dropped
    // above, so front() has a character to read.
    const bool indented = rawLine.front() == ' ' || rawLine.front() == '\t';
    // Has to come before the header and "=" checks: below "s3 =", the line "  max = 5" is skipped
    // instead of becoming a key of the profile.
    if (indented && nestedBlock) continue;
    nestedBlock = false;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos)
        return core::Fail(fmt::format("{}:{}: section header without \"]\"", path, lineNo));
      // A repeated header reopens the same section, where a later duplicate key replaces the
      // earlier value. A header without keys still leaves an empty section behind.
      current = &sections[std::string(trim(line.substr(1, close - 1)))];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return core::Fail(fmt::format("{}:{}: expected \"key = value\" or \"[section]\"", path, lineNo));
    if (current == nullptr) return core::Fail(fmt::format("{}:{}: key outside of any section", path, lineNo));
    std::string key = core::AsciiLower(trim(line.substr(0, eq)));
    if (key.empty()) return core::Fail(fmt::format("{}:{}: empty key", path, lineNo));
    // For "key = abc  # note" the inner trim gives "abc  # note", the comment cut "abc  " and the
    // outer trim "abc".
    std::string value(trim(stripInlineComment(trim(line.substr(eq + 1)))));
    nestedBlock = value.empty();
    (*current)[key] = value;
  }
  return sections;
}

bool SharedConfig::HasProfile(const std::string& profile) const {
  return credentials.contains(profile) || config.contains(profile);
}

std::optional<std::string> SharedConfig::Get(const std::string& profile, const std::string& key) const {
  // The search falls through key by key: a profile whose credentials section lacks "region" can
  // still get it from the config file. A key with an empty value counts as found and stops the
  // search.
  for (const IniSections* file : {&credentials, &config}) {
    auto section = file->find(profile);
    if (section == file->end()) continue;
    auto value = section->second.find(key);
    if (value != section->second.end()) return value->second;
  }
  return std::nullopt;
}

core::Result<SharedConfig> LoadSharedConfig() {
  SharedConfig shared;
  shared.credentialsPath = defaultPath("AWS_SHARED_CREDENTIALS_FILE", "credentials");
  shared.configPath = defaultPath("AWS_CONFIG_FILE", "config");

  auto credentialsText = readIfPresent(shared.credentialsPath);
  if (!credentialsText) return core::Fail(credentialsText.error().Wrapped("failed to load shared credentials file: "));
  if (*credentialsText) {
    auto parsed = ParseIni(**credentialsText, shared.credentialsPath);
    if (!parsed) return core::Fail(parsed.error().Wrapped("failed to load shared credentials file: "));
    shared.credentials = std::move(*parsed);
  }

  auto configText = readIfPresent(shared.configPath);
  if (!configText) return core::Fail(configText.error().Wrapped("failed to load shared config file: "));
  if (*configText) {
    auto parsed = ParseIni(**configText, shared.configPath);
    if (!parsed) return core::Fail(parsed.error().Wrapped("failed to load shared config file: "));
    // "[default]" and "[profile x]" are profiles; other sections (sso-session,
    // services) are not, and a bare "[x]" is not one either in this file.
    for (auto& [name, section] : *parsed) {
      if (name == "default") {
        auto& merged = shared.config["default"];
        // try_emplace keeps keys already present, so the result does not depend on which of the
        // two default sections is visited first.
        for (auto& [k, v] : section) merged.try_emplace(k, v);
      } else if (name.starts_with("profile ") || name.starts_with("profile\t")) {
        // 8 is the length of "profile "; trim drops further blanks, so "profile   dev" gives
        // "dev".
        std::string profile(trim(std::string_view(name).substr(8)));
        // "[profile default]" wins over "[default]" for the keys both set.
        auto& merged = shared.config[profile];
        for (auto& [k, v] : section) merged[k] = v;
      }
    }
  }
  return shared;
}

}  // namespace tq::aws

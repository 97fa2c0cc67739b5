#pragma once
// The layered option registry: a program declares its options once and the
// registry fills them from the command line, the environment, JSON
// configuration files and the parameter store (first source wins), prints the
// usage in two forms and reports every option's value and source.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config/option_value.h"
#include "lib/core/error.h"

namespace tq::config {

namespace detail {
struct FileReport;
}  // namespace detail

// Source names recorded for each option.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceAPI = "api";

struct Option {
  std::string Usage;
  std::shared_ptr<OptionValue> VarPtr;
  bool Hidden = false;
  bool Sensitive = false;
};
using Options = std::map<std::string, Option>;

struct CurrentOption {
  std::string Value;
  std::string Source;
  bool Sensitive = false;
  bool operator==(const CurrentOption&) const = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

struct FileOwnership {
  unsigned uid = 0;
  unsigned mode = 0;        // permission bits
  unsigned processUid = 0;  // this process's effective account
};

// What the registry needs from the process. Tests replace single slots.
struct Io {
  std::function<std::vector<std::string>()> Args;     // arguments after the program name
  std::function<std::vector<std::string>()> Environ;  // KEY=VALUE entries
  std::function<core::Result<std::string>(const std::string& path)> ReadFile;
  std::function<void(std::string_view)> Stdout;
  // Warnings for the operator while options are read, before any log
  // exists (standard error). Unset: none are shown.
  std::function<void(std::string_view)> Stderr;
  // The owner and permission bits of a file (configuration files that
  // hold secrets are checked). Unset: no check.
  std::function<core::Result<FileOwnership>(const std::string& path)> Ownership;
  std::function<void(int status)> Exit;
  // The directory relative paths in options are resolved against: where the
  // first of this line of copies was started. The default takes it from
  // __TQ_START_DIR when an earlier copy recorded it there, else from the
  // working directory, and records it for the copies started later (a
  // detached daemon or a new copy runs in "/").
  std::function<std::string()> StartDir;
  // Reads the parameters under the given prefixes (name → value). Empty when
  // this build has no parameter-store client.
  std::function<core::Result<std::map<std::string, std::string>>(const std::vector<std::string>& prefixes)>
      ReadParameterStore;
};
Io DefaultIo(int argc, const char* const* argv);

// One registered option: its holder, default text, usage and set mark.
struct OptionEntry {
  std::shared_ptr<OptionValue> value;
  std::string usage;
  std::string defaultText;
  bool set = false;
};
using OptionMap = std::map<std::string, OptionEntry>;

class Config {
 public:
  explicit Config(Io io);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string BuildVersion;
  std::string ConfigFile;
  std::string EnvPrefix;
  std::string ParameterStorePrefix;
  // When set: the environment variable in which a detaching program lists
  // (comma-separated) the options it moved from its command line into the
  // environment, so that nobody can read them in the process list. Those
  // options are reported with the source the operator used, "cmdline".
  std::string CarriedArgsVar;
  // Configuration files shared with other programs: keys that name none of
  // our options are theirs, and are not warned about.
  std::vector<std::string> SharedConfigFiles;

  void Init();
  template <class T>
  void Add(T& var, const std::string& name, const std::string& usage) {
    AddValue(Bind(var), name, usage);
  }
  void AddValue(std::shared_ptr<OptionValue> value, const std::string& name, const std::string& usage);
  void AddMultiple(const Options& options);
  void Sensitive(const std::vector<std::string>& names);

  core::Status Parse();
  void SetMultiple(const std::map<std::string, std::string>& values);
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);
  // Every option's value as shown to people and reported to the API: the
  // password of a URI in it reads "xxxxx" (core::RedactURIPassword).
  CurrentOptions CurrentConfig() const;
  void Usage(bool showHidden);
  void UsageJSON(bool addScope, bool indent);
  std::string MarshalJSON();
  const std::vector<std::string>& Args() const { return args_; }
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // The texts Usage and UsageJSON print.
  std::string UsageText(bool showHidden);
  std::string UsageJSONText(bool addScope, bool indent);

  const Io& io() const { return io_; }

 private:
  using Sources = std::map<std::string, std::string>;
  bool optionIsSet(const std::string& name) const;
  core::Status readSources(OptionMap& set, Sources& sources, std::vector<std::string>* args, bool dryRun);
  void warnAboutSecrets(const std::string& path, const detail::FileReport& report) const;

  Io io_;
  bool initialized_ = false;
  OptionMap options_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  Sources sources_;
  std::vector<std::string> args_;
  bool version_ = false, buildVersion_ = false, help_ = false, helpJSON_ = false;
};

}  // namespace tq::config

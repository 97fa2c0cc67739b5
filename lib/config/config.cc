/*
 * Fills registered options from several sources and remembers where each value came from. Parse
 * reads the sources twice: first into scratch holders, so that bad input is reported before an
 * option changes, then into the real ones. Each pass takes the command line, the environment and
 * the configuration files in that order, and the parameter store comes last, after the real pass.
 * Access to the process goes through the Io slots, whose defaults are built here. Options have to
 * be registered, and their variables given their defaults, before Parse runs.
 */
#include "lib/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/config/sources.h"
#include "lib/core/redact.h"
#include "lib/core/text.h"

extern char** environ;

namespace tq::config {
namespace {

// Only a failed open is reported as an error; an empty file gives an empty string.
core::Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open " + path, errno));
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; without the retry the content would
    // be cut short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error after a successful open ends the content
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

// The arguments are copied now, so argv need not outlive the result, while the environment is read
// afresh on each call. ReadParameterStore is left unset, and Parse then refuses a parameter store
// prefix unless the caller supplies a reader.
Io DefaultIo(int argc, const char* const* argv) {
  Io io;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  io.Args = [args] { return args; };
  io.Environ = [] {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    return entries;
  };
  io.ReadFile = readWholeFile;
  io.Stdout = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  io.Stderr = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  io.Ownership = [](const std::string& path) -> core::Result<FileOwnership> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::Fail(core::Error::FromErrno("stat " + path, errno));
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return FileOwnership{st.st_uid, static_cast<unsigned>(st.st_mode & 07777), ::geteuid()};
  };
  io.Exit = [](int status) { std::exit(status); };
  io.StartDir = [] {
    static constexpr const char* kVar = "__TQ_START_DIR";
    // Only an absolute path counts as a recorded start directory; anything else falls through to
    // the working directory.
    if (const char* recorded = std::getenv(kVar); recorded != nullptr && recorded[0] == '/')
      return std::string(recorded);
    std::error_code ec;
    std::string here = std::filesystem::current_path(ec).string();
    // The working directory may have been deleted or be unreadable; "/" is then used but not
    // recorded for later copies.
    if (ec || here.empty()) return std::string("/");
    (void)::setenv(kVar, here.c_str(), 0);
    return here;
  };
  return io;
}

Config::Config(Io io) : io_(std::move(io)) {}

// Registers the built-in options once, however often it is called. Parse calls it, so ConfigFile
// and ParameterStorePrefix need their defaults before that, and a program option that reuses a
// built-in name makes it throw.
void Config::Init() {
  if (initialized_) return;
  initialized_ = true;
  Add(ConfigFile, "config-file", "Read configuration from this array of files");
  Add(ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
  Add(version_, "version", "Show version and exit");
  // The two flags at the end are Hidden and Sensitive. "build-version" and "h" are registered this
  // way because Add cannot mark an option hidden; "h" shares its variable with "help".
  AddMultiple({{"build-version", {"Show build version and exit", Bind(buildVersion_), true, false}}});
  Add(help_, "help", "Show this usage message");
  AddMultiple({{"h", {"Show this usage message", Bind(help_), true, false}}});
  Add(helpJSON_, "help-json", "Show this usage message as JSON");
}

void Config::AddValue(std::shared_ptr<OptionValue> value, const std::string& name, const std::string& usage) {
  if (options_.contains(name)) throw std::logic_error(fmt::format("{} flag redefined: {}", Name, name));
  // The default text is whatever the variable holds at registration; assigning to it later does
  // not change the recorded default.
  std::string defaultText = value->String();
  options_[name] = OptionEntry{std::move(value), usage, std::move(defaultText), false};
}

void Config::AddMultiple(const Options& options) {
  for (const auto& [name, option] : options) {
    AddValue(option.VarPtr, name, option.Usage);
    if (option.Hidden) hidden_.push_back(name);
    if (option.Sensitive) Sensitive({name});
  }
}

void Config::Sensitive(const std::vector<std::string>& names) { sensitive_.insert(names.begin(), names.end()); }

bool Config::optionIsSet(const std::string& name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.set;
}

// Maps environment entries to option names: with the prefix "TQ", "TQ_CONFIG_FILE=/a" becomes
// "config-file" with the value "/a". The split is at the first "=", so values may contain more of
// them. If two entries map to one name, the later one wins.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& environ) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : environ) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(entry.data(), eq);
    if (!key.starts_with(prefix)) continue;
    std::string name(key.substr(prefix.size()));
    for (char& c : name) c = c == '_' ? '-' : core::AsciiLower(c);
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// Command line, environment and configuration files into `set`. The dry run
// passes a scratch copy; only the real pass prints the version and keeps args.
core::Status Config::readSources(OptionMap& set, Sources& sources, std::vector<std::string>* args, bool dryRun) {
  std::map<std::string, std::string> before;
  // Remembers the values set before this pass. Below, only an option whose value text has changed
  // is credited to the command line, so one set earlier to the same value keeps its source.
  for (const auto& [name, entry] : set) before[name] = entry.set ? entry.value->String() : "";
  bool endedByDashes = false;
  auto rest = detail::ParseCommandLine(set, io_.Args(), &endedByDashes);
  if (!rest) return core::Fail(rest.error());
  // Parsing stops at the first word that is not an option: what follows,
  // options included, is never used, which a typo must not hide. Said once,
  // before anything is printed or done.
  if (dryRun && !rest->empty() && !endedByDashes && io_.Stderr) {
    io_.Stderr(fmt::format("ignoring {} argument{} from '{}' on: options must come before any other word\n",
                           rest->size(), rest->size() == 1 ? "" : "s", core::Printable(rest->front())));
  }
  for (const auto& [name, entry] : set)
    if (entry.set && entry.value->String() != before[name]) sources[name] = std::string(kSourceCmdline);
  if (args != nullptr) *args = *rest;

  // version_ and buildVersion_ are bound to the real options, not to the scratch holders, so they
  // are tested only in the real pass. Io's Exit may be a test's replacement that returns; the
  // return after it then ends the pass before the environment is read.
  if (!dryRun) {
    if (version_) {
      io_.Stdout(fmt::format("{} version {}\n", Name, Version));
      io_.Exit(0);
      return core::Ok();
    }
    if (buildVersion_) {
      io_.Stdout(BuildVersion + "\n");
      io_.Exit(0);
      return core::Ok();
    }
  }

  const std::vector<std::string> environ = io_.Environ();
  (void)detail::ApplyWithSource(set, sources, kSourceEnviron, Normalize(environ));
  if (!CarriedArgsVar.empty()) {
    const std::string prefix = CarriedArgsVar + "=";
    for (const auto& entry : environ) {
      if (!entry.starts_with(prefix)) continue;
      for (const auto& name : core::Split(std::string_view(entry).substr(prefix.size()), ',')) {
        auto source = sources.find(name);
        // Relabels only what really came from the environment in this process; a name listed there
        // but set by another source keeps its label.
        if (source != sources.end() && source->second == kSourceEnviron) source->second = std::string(kSourceCmdline);
      }
    }
  }

  // Read only now because the command line and the environment may themselves name the files. In
  // the dry run this is the scratch value.
  const OptionEntry& configFile = set.at("config-file");
  std::string files = configFile.value->String();
  if (files.empty()) return core::Ok();
  for (const auto& path : core::Split(files, ',')) {
    auto content = io_.ReadFile(path);
    if (!content) {
      // A file the operator asked for must be readable, while those of the default list may be
      // absent. Malformed content fails in both cases.
      if (configFile.set) return core::Fail(fmt::format("configuration file {}: {}", path, content.error().Message()));
      continue;
    }
    detail::FileReport report;
    const bool shared = std::find(SharedConfigFiles.begin(), SharedConfigFiles.end(), path) != SharedConfigFiles.end();
    if (auto st = detail::ApplyConfigText(set, sources, *content, &report); !st)
      return core::Fail(fmt::format("configuration file {}: {}", path, st.error().Message()));
    if (dryRun || !io_.Stderr) continue;
    if (!shared) {
      for (const auto& key : report.unknownKeys)
        io_.Stderr(fmt::format("configuration file {}: unknown option {} ignored\n", path, core::Quote(key)));
    }
    warnAboutSecrets(path, report);
  }
  return core::Ok();
}

// A file that holds a secret must be the daemon's own, and private: 0600.
void Config::warnAboutSecrets(const std::string& path, const detail::FileReport& report) const {
  // Advice only: a failed ownership lookup ends the check silently and never stops Parse.
  // readSources makes sure Stderr is set before it calls this.
  if (!io_.Ownership) return;
  std::vector<std::string> held;
  for (const auto& key : report.setKeys)
    if (sensitive_.contains(key)) held.push_back(key);
  if (held.empty()) return;
  auto owner = io_.Ownership(path);
  if (!owner) return;
  const std::string what = fmt::format("configuration file {} holds {}", path, core::Join(held, ", "));
  // Root is accepted as owner besides this process's own account.
  if (owner->uid != owner->processUid && owner->uid != 0)
    io_.Stderr(
        fmt::format("{} but is owned by uid {}, another account: it should be this account's\n", what, owner->uid));
  // 077 covers all group and other bits: 0640 leaves 040 and warns, 0600 leaves 0.
  if ((owner->mode & 077) != 0)
    io_.Stderr(fmt::format("{} but others may read or change it (mode {:04o}): make it 0600\n", what, owner->mode));
}

core::Status Config::Parse() {
  Init();
  // An environment name ends at its first "=", so no entry could ever match such a prefix.
  if (EnvPrefix.find('=') != std::string::npos) return core::Fail("invalid character in environment prefix: '='");

  // Dry run on scratch holders: every error of the command line or of a
  // configuration file's content ends Parse before any option changes.
  OptionMap scratch;
  // The set mark is copied too, so options set before Parse are treated in the dry run as they
  // will be in the real pass.
  for (const auto& [name, entry] : options_)
    scratch[name] = OptionEntry{entry.value->Scratch(), entry.usage, entry.defaultText, entry.set};
  Sources scratchSources = sources_;
  if (auto st = readSources(scratch, scratchSources, nullptr, true); !st) return st;

  // Taken from the scratch map, since ParameterStorePrefix itself has not been updated yet; a
  // build without a reader thus fails before any option changes.
  std::string storePrefixes = scratch.at("parameter-store-prefix").value->String();
  if (!storePrefixes.empty() && !io_.ReadParameterStore)
    return core::Fail("parameter-store-prefix is set, but the parameter store is not available in this build");

  if (auto st = readSources(options_, sources_, &args_, false); !st) return st;

  // Comes after the other sources because the prefixes may be set by any of them, and because the
  // first source to set an option wins.
  if (!ParameterStorePrefix.empty()) {
    auto values = io_.ReadParameterStore(core::Split(ParameterStorePrefix, ','));
    if (!values) return core::Fail(values.error());
    (void)detail::ApplyWithSource(options_, sources_, kSourceAwsps, *values);
  }

  // Help waits until all sources are read. If both forms are asked for, only the JSON one is
  // printed.
  if (helpJSON_) {
    UsageJSON(false, false);
    io_.Exit(0);
  } else if (help_) {
    Usage(false);
    io_.Exit(0);
  }
  return core::Ok();
}

void Config::SetMultiple(const std::map<std::string, std::string>& values) { SetMultipleWithSource("", values); }

void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  (void)detail::ApplyWithSource(options_, sources_, source, values);
}

// An option with no recorded source reports an empty one.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, entry] : options_) {
    auto src = sources_.find(name);
    // What is shown and reported: a URI's password is a secret in any option.
    out[name] = CurrentOption{core::RedactURIPassword(entry.value->String()), src == sources_.end() ? "" : src->second,
                              sensitive_.contains(name)};
  }
  return out;
}

}  // namespace tq::config

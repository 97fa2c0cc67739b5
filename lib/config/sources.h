#pragma once
// The steps that fill an option set from one source. Parse runs them twice:
// on scratch holders to find errors before anything changes, then for real.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config/config.h"

namespace tq::config::detail {

using Sources = std::map<std::string, std::string>;

// Parses command-line arguments into `set`, marking every option given;
// returns the arguments left after the options. `endedByDashes`, when
// given, tells whether a "--" ended them.
core::Result<std::vector<std::string>> ParseCommandLine(OptionMap& set, const std::vector<std::string>& args,
                                                        bool* endedByDashes = nullptr);

// Sets every option named in `values` that carries no set mark yet. Rejected
// values and unknown names change nothing; the last rejection is returned.
core::Status ApplyWithSource(OptionMap& set, Sources& sources, std::string_view source,
                             const std::map<std::string, std::string>& values);

// What one configuration file held, for the warnings about it.
struct FileReport {
  std::vector<std::string> unknownKeys;  // naming no option
  std::vector<std::string> setKeys;      // naming an option, with a value
};

// Applies one configuration file's content (a JSON object) to the unmarked
// options of `set`; keys that name no option are ignored (and listed in
// `report`). A value an option refuses fails with the key named:
// "key \"checkin-interval\": parse error" (never the value: it may be a
// secret).
core::Status ApplyConfigText(OptionMap& set, Sources& sources, std::string_view text, FileReport* report = nullptr);

}  // namespace tq::config::detail

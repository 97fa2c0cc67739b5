/*
 * Renders the option table as help text or as JSON. The text and JSON builders call Init before
 * reading the options, skip hidden ones unless asked for them, and mask URI passwords in what they
 * print. The remaining methods only pass the result to standard output or fix the builder's
 * arguments.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/config/config.h"
#include "lib/core/redact.h"
#include "lib/core/text.h"

namespace tq::config {
namespace {
// Width the "-name=default" part is padded to; with one more blank, descriptions start after 31
// characters.
constexpr size_t kDefaultColumn = 30;
}

std::string Config::UsageText(bool showHidden) {
  Init();
  auto shown = [&](const std::string& name) {
    return showHidden || std::find(hidden_.begin(), hidden_.end(), name) == hidden_.end();
  };
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (const auto& [name, entry] : options_) {
    if (!shown(name)) continue;
    std::string head = fmt::format("  -{}={}", name, core::Quote(core::RedactURIPassword(entry.defaultText)));
    // "  -port="80"" is 12 characters and gets 18 blanks. A head longer than 30 keeps its line,
    // and the description moves to the next one at the same column.
    if (head.size() <= kDefaultColumn) head.resize(kDefaultColumn, ' ');
    else head += "\n" + std::string(kDefaultColumn, ' ');
    out += head + " " + entry.usage + "\n";
  }
  // The 31 characters match the rows below: three for "  -", 27 for the name and one blank. The
  // rule of 44 adds the 13 letters of "Current value". A name over 27 characters pushes its value
  // to the right.
  out += "\n" + fmt::format("{:<31}{}\n", "  Flag", "Current value") + std::string(44, '-') + "\n";
  for (const auto& [name, entry] : options_) {
    if (!shown(name)) continue;
    std::string value = sensitive_.contains(name) ? "<sensitive>" : core::RedactURIPassword(entry.value->String());
    out += fmt::format("  -{:<27} {}\n", name, core::Quote(value));
  }
  return out;
}

void Config::Usage(bool showHidden) { io_.Stdout(UsageText(showHidden)); }

std::string Config::UsageJSONText(bool addScope, bool indent) {
  Init();
  // ordered_json keeps keys in the order they are added here.
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  doc["options"] = nlohmann::ordered_json::array();
  for (const auto& [name, entry] : options_) {
    bool hidden = std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
    if (hidden && !addScope) continue;
    nlohmann::ordered_json option;
    option["name"] = name;
    option["description"] = entry.usage;
    option["default"] = core::RedactURIPassword(entry.defaultText);
    if (addScope) option["scope"] = hidden ? "hidden" : "public";
    doc["options"].push_back(std::move(option));
  }
  // An indent of -1 gives a single line. The replace handler puts a substitute character in place
  // of invalid UTF-8, where the default would throw.
  return doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Config::UsageJSON(bool addScope, bool indent) { io_.Stdout(UsageJSONText(addScope, indent) + "\n"); }

std::string Config::MarshalJSON() { return UsageJSONText(true, false); }

}  // namespace tq::config

/*
 * Turns the option table into roff and puts it into a page template. Render checks the JSON,
 * builds one .TP paragraph per option, then fills the markers. Text from the table passes through
 * RoffText on its way in, while the template itself is copied as it stands.
 */
#include "tools/tq-manpage/manpage.h"

#include <nlohmann/json.hpp>

namespace tq::manpage {
namespace {

// The search resumes after the inserted text, so a marker inside the replacement is not expanded
// again. The marker must not be empty.
std::string replaced(std::string text, const std::string& marker, const std::string& with) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size()))
    text.replace(at, marker.size(), with);
  return text;
}

// For example, "log-dir" gives "TQ_LOG_DIR".
std::string environmentName(const std::string& option) {
  std::string out = "TQ_";
  for (char c : option) out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string RoffText(const std::string& text, bool minus) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-' && minus) out += "\\-";
    else if (c == '\n') out += ' ';
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

core::Result<std::string> Render(const std::string& help, const std::string& page) {
  // Exceptions are switched off here, so bad JSON comes back as a discarded value and is refused
  // by the next check.
  const auto doc = nlohmann::json::parse(help, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("options") || !doc["options"].is_array())
    return core::Fail("not the --help-json of the program");
  std::string options;
  for (const auto& o : doc["options"]) {
    if (!o.contains("name") || !o["name"].is_string()) return core::Fail("an option without a name");
    const std::string name = o["name"];
    const std::string description = o.value("description", "");
    const std::string value = o.value("default", "");
    options += ".TP\n";
    // The option table marks no types; a boolean is the option whose default
    // is a boolean word, and it may stand alone.
    const bool boolean = value == "true" || value == "false";
    options += "\\fB\\-\\-" + RoffText(name, true) + "\\fR" +
               (boolean ? "[=\\fBtrue\\fR|\\fBfalse\\fR]" : "=\\fIvalue\\fR") + "\n";
    options += RoffText(description) + (description.ends_with('.') ? "" : ".") + "\n";
    options += ".br\nDefault: " + (value.empty() ? std::string("empty") : "\\fB" + RoffText(value) + "\\fR") +
               "; environment: \\fB" + RoffText(environmentName(name)) + "\\fR.\n";
  }
  std::string out = page;
  out = replaced(out, "@NAME@", RoffText(doc.value("name", "")));
  out = replaced(out, "@VERSION@", RoffText(doc.value("version", "")));
  out = replaced(out, "@SYNOPSIS@", RoffText(doc.value("synopsis", "")));
  // Filled last, so an option description that mentions "@NAME@" keeps it as written. The block is
  // already roff and must not be escaped again.
  out = replaced(out, "@OPTIONS@", options);
  return out;
}

}  // namespace tq::manpage

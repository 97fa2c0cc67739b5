/*
 * Fills one option map from command-line arguments, from a map of named texts or from a JSON file,
 * passing text to each option's Set. The `set` mark on an entry settles precedence: the command
 * line ignores marks and adds its own, while the other two skip marked entries, so whichever
 * source is applied first wins. Only those two record an origin in `sources`. The command line and
 * the JSON file stop at their first error, with earlier options already changed; the named texts
 * carry on past a refusal.
 */
#include "lib/config/sources.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/json_scan.h"
#include "lib/core/redact.h"
#include "lib/core/text.h"

namespace tq::config::detail {
namespace {

// Refusing deep nesting up front keeps a hostile file from costing gigabytes
// of parse tree.
core::Status checkDepth(std::string_view text) {
  if (core::ScanJSON(text).maxDepth > core::kMaxJSONDepth) return core::Fail("exceeded max depth");
  return core::Ok();
}

// Turns a JSON value into the text an option's Set reads. It recurses into arrays and objects, and
// the depth check made before parsing bounds that recursion.
std::string valueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Numbers are doubles, written in their shortest form: 1000000 becomes
      // 1e+06, which no integer option accepts.
      return core::FloatText(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& item : v) items.push_back(valueText(item));
      return core::ListText(items);
    }
    case nlohmann::json::value_t::object: {
      std::map<std::string, std::string> items;
      for (const auto& [k, item] : v.items()) items[k] = valueText(item);
      return core::MapText(items);
    }
    default: return "<nil>";
  }
}

// The JSON reader's message without the input it quotes: "parse error at
// line 3, column 7: syntax error while parsing object - invalid literal;
// last read: '<the text near the error>'; expected ..." keeps the position,
// the kind of error and what was expected, never the text (it may be a
// token). Only names from the reader's fixed list follow the quote.
std::string parseErrorText(std::string_view what) {
  // Drops the leading "[json.exception...] " tag; a message without one stays whole.
  if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  // The first match is the reader's own marker, since the quoted input comes after it. The same
  // words inside the input therefore can't move the cut.
  const size_t quote = what.find("; last read: ");
  if (quote == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, quote));
  static constexpr std::string_view kTokenNames[] = {
      "<uninitialized>",
      "true literal",
      "false literal",
      "null literal",
      "string literal",
      "number literal",
      "'['",
      "'{'",
      "']'",
      "'}'",
      "':'",
      "','",
      "<parse error>",
      "end of input",
      "'[', '{', or a literal",
      "unknown token",
  };
  for (std::string_view name : kTokenNames) {
    const std::string expected = "; expected " + std::string(name);
    // The suffix has to match a listed name in full and begin after the quote marker. If nothing
    // matches, the expectation is left out and no input text gets through.
    if (what.ends_with(expected) && what.size() - expected.size() > quote) return out + expected;
  }
  return out;
}

// Names a top-level value that is not an object. The caller has ruled objects out, so what falls
// to the default is a number.
const char* typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

// What the common mistakes need to be told: JSON numbers are read as
// doubles, so durations and large integers must be strings.
std::string valueHint(const nlohmann::json& value, const OptionValue& holder) {
  // Tested first so that a number given to a boolean option gets the boolean hint, not the one
  // about durations.
  if (holder.IsBoolFlag()) return " (true or false)";
  if (value.is_number()) return " (give durations and large integers as JSON strings, e.g. \"30s\")";
  return "";
}

}  // namespace

core::Result<std::vector<std::string>> ParseCommandLine(OptionMap& set, const std::vector<std::string>& args,
                                                        bool* endedByDashes) {
  size_t i = 0;
  if (endedByDashes != nullptr) *endedByDashes = false;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or a word without a leading dash ends the options and stays in the returned rest,
    // unlike "--".
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is consumed
        if (endedByDashes != nullptr) *endedByDashes = true;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses forms such as "---x" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') return core::Fail(fmt::format("bad flag syntax: {}", arg));
    ++i;
    std::optional<std::string> value;
    // Only the first "=" splits, so "-dsn=a=b" gives the name "dsn" and the value "a=b". An empty
    // value, as in "-dsn=", still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = set.find(name);
    if (it == set.end()) return core::Fail(fmt::format("flag provided but not defined: -{}", name));
    OptionValue& holder = *it->second.value;
    // A boolean option never takes the next argument: "-v false" sets v to true, and "false"
    // becomes the first leftover argument. Turning one off needs "-v=false".
    if (holder.IsBoolFlag()) {
      if (value) {
        if (auto st = holder.Set(*value); !st)
          return core::Fail(fmt::format("invalid boolean value {} for -{}: {}",
                                        core::Quote(core::RedactURIPassword(*value)), name, st.error().Message()));
      } else if (auto st = holder.Set("true"); !st) {
        return core::Fail(fmt::format("invalid boolean flag {}: {}", name, st.error().Message()));
      }
    } else {
      if (!value) {
        if (i >= args.size()) return core::Fail(fmt::format("flag needs an argument: -{}", name));
        // The next argument is taken whatever it looks like, so "-offset -5" works and a "--" here
        // is a value, not the end of the options.
        value = args[i++];
      }
      if (auto st = holder.Set(*value); !st)
        return core::Fail(fmt::format("invalid value {} for flag -{}: {}", core::Quote(core::RedactURIPassword(*value)),
                                      name, st.error().Message()));
    }
    // Marked only after Set succeeds. An option given twice is set twice, and the mark keeps later
    // sources away from it.
    it->second.set = true;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

core::Status ApplyWithSource(OptionMap& set, Sources& sources, std::string_view source,
                             const std::map<std::string, std::string>& values) {
  core::Status last = core::Ok();
  if (values.empty()) return last;
  // The marks are collected before the loop starts, so the skip below rests on what other sources
  // set, not on this call's own work.
  std::set<std::string> alreadySet;
  for (const auto& [name, entry] : set)
    if (entry.set) alreadySet.insert(name);
  for (const auto& [name, text] : values) {
    if (alreadySet.contains(name)) continue;
    auto it = set.find(name);
    if (it == set.end()) continue;
    if (auto st = it->second.value->Set(text); !st) {
      // A refusal is remembered but does not stop the loop; with two bad values, the one whose
      // name sorts last is returned. The option stays unmarked, so another source may still fill
      // it.
      last = st;
      continue;
    }
    it->second.set = true;
    sources[name] = std::string(source);
  }
  return last;
}

core::Status ApplyConfigText(OptionMap& set, Sources& sources, std::string_view text, FileReport* report) {
  // Has to come before the parse, which is what builds the tree.
  if (auto st = checkDepth(text); !st) return st;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's own texts carry an "[json.exception...]" tag that helps
    // nobody; the end-of-input case gets the familiar wording.
    if (e.byte >= text.size()) return core::Fail("unexpected end of JSON input");
    return core::Fail(parseErrorText(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(e.what());
  }
  if (!doc.is_object())
    return core::Fail(fmt::format("json: cannot unmarshal {} into a configuration object", typeName(doc)));
  // nlohmann::json keeps object keys sorted, so with several bad values the first key in sorted
  // order is the one reported, not the first in the file.
  for (const auto& [key, value] : doc.items()) {
    auto it = set.find(key);
    // The report is filled before the mark is tested, so a key overridden on the command line is
    // still listed. Null and "" count as carrying no value and are left out of `setKeys`.
    if (report != nullptr) {
      if (it == set.end()) report->unknownKeys.push_back(key);
      else if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty()))
        report->setKeys.push_back(key);
    }
    if (it == set.end() || it->second.set) continue;
    if (auto st = it->second.value->Set(valueText(value)); !st)
      return core::Fail(
          fmt::format("key {}: {}{}", core::Quote(key), st.error().Message(), valueHint(value, *it->second.value)));
    it->second.set = true;
    sources[key] = std::string(kSourceCfgfile);
  }
  return core::Ok();
}

}  // namespace tq::config::detail

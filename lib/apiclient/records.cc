#include "lib/apiclient/records.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "lib/core/redact.h"
#include "lib/core/text.h"

namespace tq::apiclient {
namespace {

using nlohmann::json;

template <class T>
json toValue(const T& v) {
  return json(v);
}
template <class T>
json toValue(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// A whole number that fits the field. JSON's own conversion casts any
// number, which for a fraction is a truncation, for a negative number in an
// unsigned field a wrap, and for a float beyond the field's range undefined:
// none of them is the value sent, so each fails as a misfit field does.
template <class T>
T wholeNumber(const json& j) {
  if (j.is_number_unsigned()) {
    if (const auto n = j.get<std::uint64_t>(); std::in_range<T>(n)) return static_cast<T>(n);
  } else if (j.is_number_integer()) {
    if (const auto n = j.get<std::int64_t>(); std::in_range<T>(n)) return static_cast<T>(n);
  } else if (!j.is_number()) {
    return j.get<T>();  // JSON's error for a value that is no number
  }
  throw json::type_error::create(302, "number " + j.dump() + " is not a whole number within the field's range", &j);
}

template <class T>
void fromValue(const json& j, T& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    v = wholeNumber<T>(j);
  } else {
    j.get_to(v);
  }
}
template <class T>
void fromValue(const json& j, std::optional<T>& v) {
  v = j.get<T>();
}

// Visits a record's fields to write them into a JSON object.
struct writer {
  json& j;
  template <class T>
  void operator()(const char* key, const T& v, Form form = Form::kValue) {
    if (form == Form::kOmitEmpty && v == T{}) return;
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (form == Form::kDecimalText) {
        j[key] = std::to_string(v);
        return;
      }
    }
    j[key] = toValue(v);
  }
};

// An unsigned number sent as text: decimal digits and nothing else (no
// sign, no blank), within 64 bits. Anything else fails as a misfit field
// does, with JSON's own error, which is what the client's callers expect.
std::uint64_t decimalText(const json& text, const char* key) {
  const std::string& digits = text.get_ref<const std::string&>();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    throw json::type_error::create(302, std::string(key) + " must be an unsigned 64-bit number in decimal digits",
                                   &text);
  return value;
}

// Visits a record's fields to read them from a JSON object.
struct reader {
  const json& j;
  template <class T>
  void operator()(const char* key, T& v, Form form = Form::kValue) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (form == Form::kDecimalText && it->is_string()) {
        v = decimalText(*it, key);
        return;
      }
    }
    fromValue(*it, v);
  }
};

template <class R>
void writeRecord(json& j, const R& r) {
  j = json::object();
  writer w{j};
  R::Fields(r, w);
}

template <class R>
void readRecord(const json& j, R& r) {
  reader v{j};
  R::Fields(r, v);
}

}  // namespace

#define TQ_API_JSON(Type)                                     \
  void to_json(json& j, const Type& v) { writeRecord(j, v); } \
  void from_json(const json& j, Type& v) { readRecord(j, v); }
TQ_API_RECORDS(TQ_API_JSON)
#undef TQ_API_JSON

std::string HostText(const Host& h) {
  auto text = [](const std::string& t) { return core::Printable(t); };
  auto optText = [&](const std::optional<std::string>& t) { return t ? text(*t) : std::string("<nil>"); };
  auto list = [&](const std::optional<std::vector<std::string>>& items) {
    if (!items) return std::string("<nil>");
    std::vector<std::string> shown;
    for (const auto& i : *items) shown.push_back(text(i));
    return core::ListText(shown);
  };
  auto tags = [&](const std::optional<std::vector<nlohmann::json>>& items) {
    if (!items) return std::string("<nil>");
    std::vector<std::string> shown;
    for (const auto& i : *items) shown.push_back(text(i.dump()));
    return core::ListText(shown);
  };
  auto map = [&](const StringMap& m, bool secret) {
    StringMap shown;
    for (const auto& [k, v] : m) shown[text(k)] = secret ? "xxxxx" : text(core::RedactURIPassword(v));
    return core::MapText(shown);
  };
  return fmt::format(
      "{{ID:{} UUID:{} Created:{} Updated:{} Deleted:{} LastSeen:{} Parent:{} Cluster:{} Name:{} DisplayName:{} "
      "Bindings:{} Type:{} Description:{} Status:{} Tags:{} Os:{} Arch:{} Options:{} Credentials:{} Discovered:{} "
      "Hidden:{} IsNameUnique:{}}}",
      h.ID, text(h.UUID), h.Created, h.Updated, h.Deleted, h.LastSeen, h.Parent, h.Cluster, text(h.Name),
      optText(h.DisplayName), list(h.Bindings), text(h.Type), text(h.Description), h.Status, tags(h.Tags), text(h.Os),
      text(h.Arch), map(h.Options, false), map(h.Credentials, true), h.Discovered, h.Hidden, h.IsNameUnique);
}

}  // namespace tq::apiclient

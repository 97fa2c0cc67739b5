#include "lib/config/option_value.h"

#include <fmt/format.h>

namespace tq::config {

core::Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  for (auto& piece : core::Split(text, ','))
    if (!piece.empty()) items.push_back(std::move(piece));
  if (items.empty()) return core::Fail("empty list");
  items_ = std::move(items);
  return core::Ok();
}

std::string StringSlice::String() const { return core::Join(items_, ","); }

StringChoose::StringChoose(std::string defaultWord, const std::vector<std::string>& allowed)
    : value_(std::move(defaultWord)), allowed_(allowed.begin(), allowed.end()) {
  allowed_.insert(value_);
}

core::Status StringChoose::Set(std::string_view text) {
  if (!allowed_.contains(std::string(text))) return core::Fail("value not allowed");
  value_ = std::string(text);
  return core::Ok();
}

}  // namespace tq::config

namespace tq::config {

core::Status BoundedValue::Set(std::string_view text) {
  auto probe = inner_->Scratch();
  if (auto st = probe->Set(text); !st) return st;
  // The holder's own text of the value: "-5s", "0s", "-1", "0".
  const std::string shown = probe->String();
  const bool negative = shown.starts_with('-');
  const bool zero = shown == (isDuration_ ? "0s" : "0");
  if (negative || (bound_ == Bound::kPositive && zero)) {
    return core::Fail(fmt::format("a {} {} is expected", bound_ == Bound::kPositive ? "positive" : "non-negative",
                                  isDuration_ ? "duration" : "number"));
  }
  return inner_->Set(text);
}

}  // namespace tq::config

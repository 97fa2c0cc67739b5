#pragma once
// Value holders of the option registry. A holder parses a text into its
// variable (leaving it unchanged on error) and gives the value back as text.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/text.h"
#include "lib/core/time.h"

namespace tq::config {

class OptionValue {
 public:
  virtual ~OptionValue() = default;
  virtual core::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Booleans may be given without a value on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // A holder of the same kind with storage of its own and the same value;
  // lets Parse validate every source without touching the real variables.
  virtual std::unique_ptr<OptionValue> Scratch() const = 0;
};

// A holder bound to a variable of type T (or, for scratch copies, to storage
// of its own). Parse/Format give the kind's syntax.
template <class T, class Kind>
class BoundValue final : public OptionValue {
 public:
  explicit BoundValue(T* var) : var_(var) {}
  core::Status Set(std::string_view text) override {
    auto parsed = Kind::Parse(text);
    if (!parsed) return core::Fail(parsed.error());
    *var_ = static_cast<T>(*parsed);
    return core::Ok();
  }
  std::string String() const override { return Kind::Format(static_cast<typename Kind::Value>(*var_)); }
  bool IsBoolFlag() const override { return Kind::kIsBool; }
  std::unique_ptr<OptionValue> Scratch() const override {
    auto copy = std::make_unique<BoundValue>(nullptr);
    copy->owned_ = std::make_unique<T>(*var_);
    copy->var_ = copy->owned_.get();
    return copy;
  }

 private:
  T* var_;
  std::unique_ptr<T> owned_;
};

namespace kinds {
struct Bool {
  using Value = bool;
  static constexpr bool kIsBool = true;
  static core::Result<bool> Parse(std::string_view t) { return core::ParseBool(t); }
  static std::string Format(bool v) { return v ? "true" : "false"; }
};
template <class T>
struct Signed {
  using Value = T;
  static constexpr bool kIsBool = false;
  static core::Result<std::int64_t> Parse(std::string_view t) { return core::ParseInt(t, sizeof(T) * 8); }
  static std::string Format(T v) { return std::to_string(v); }
};
template <class T>
struct Unsigned {
  using Value = T;
  static constexpr bool kIsBool = false;
  static core::Result<std::uint64_t> Parse(std::string_view t) { return core::ParseUint(t, sizeof(T) * 8); }
  static std::string Format(T v) { return std::to_string(v); }
};
struct Float {
  using Value = double;
  static constexpr bool kIsBool = false;
  static core::Result<double> Parse(std::string_view t) { return core::ParseFloat(t); }
  static std::string Format(double v) { return core::FloatText(v); }
};
struct Text {
  using Value = std::string;
  static constexpr bool kIsBool = false;
  static core::Result<std::string> Parse(std::string_view t) { return std::string(t); }
  static std::string Format(const std::string& v) { return v; }
};
struct DurationKind {
  using Value = core::Duration;
  static constexpr bool kIsBool = false;
  static core::Result<core::Duration> Parse(std::string_view t) { return core::ParseDuration(t); }
  static std::string Format(core::Duration v) { return core::DurationText(v); }
};
}  // namespace kinds

// A list of texts given as one comma-separated value.
class StringSlice final : public OptionValue {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  core::Status Set(std::string_view text) override;
  std::string String() const override;
  std::unique_ptr<OptionValue> Scratch() const override { return std::make_unique<StringSlice>(items_); }
  const std::vector<std::string>& Values() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// One word out of a fixed set.
class StringChoose final : public OptionValue {
 public:
  StringChoose(std::string defaultWord, const std::vector<std::string>& allowed);
  core::Status Set(std::string_view text) override;
  std::string String() const override { return value_; }
  std::unique_ptr<OptionValue> Scratch() const override { return std::make_unique<StringChoose>(*this); }

 private:
  std::string value_;
  std::set<std::string> allowed_;
};

template <class>
inline constexpr bool kUnsupportedOptionType = false;

// The holder for a variable, chosen by its type. A variable that already is
// an OptionValue is used directly (the registry does not own it).
template <class T>
std::shared_ptr<OptionValue> Bind(T& var) {
  if constexpr (std::is_base_of_v<OptionValue, T>) {
    return std::shared_ptr<OptionValue>(&var, [](OptionValue*) {});
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) return std::make_shared<BoundValue<T, kinds::Signed<U>>>(&var);
    else return std::make_shared<BoundValue<T, kinds::Unsigned<U>>>(&var);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::make_shared<BoundValue<T, kinds::Bool>>(&var);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return std::make_shared<BoundValue<T, kinds::Signed<T>>>(&var);
  } else if constexpr (std::is_integral_v<T>) {
    return std::make_shared<BoundValue<T, kinds::Unsigned<T>>>(&var);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::make_shared<BoundValue<T, kinds::Float>>(&var);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_shared<BoundValue<T, kinds::Text>>(&var);
  } else if constexpr (std::is_same_v<T, core::Duration>) {
    return std::make_shared<BoundValue<T, kinds::DurationKind>>(&var);
  } else {
    static_assert(kUnsupportedOptionType<T>, "variable type not supported for option");
  }
}

// Values an option refuses although they parse: an interval of zero or
// less would make a loop spin, a negative size means nothing.
enum class Bound { kPositive, kNonNegative };

// Holds its value in `inner` and refuses values outside `bound`.
class BoundedValue final : public OptionValue {
 public:
  BoundedValue(std::shared_ptr<OptionValue> inner, Bound bound, bool isDuration)
      : inner_(std::move(inner)), bound_(bound), isDuration_(isDuration) {}
  core::Status Set(std::string_view text) override;
  std::string String() const override { return inner_->String(); }
  std::unique_ptr<OptionValue> Scratch() const override {
    return std::make_unique<BoundedValue>(std::shared_ptr<OptionValue>(inner_->Scratch()), bound_, isDuration_);
  }

 private:
  std::shared_ptr<OptionValue> inner_;
  Bound bound_;
  bool isDuration_;
};

// Bind, with the value limited to `bound` (durations and integers).
template <class T>
std::shared_ptr<OptionValue> BindBounded(T& var, Bound bound) {
  static_assert(std::is_same_v<T, core::Duration> || std::is_integral_v<T>, "bounds apply to numbers");
  return std::make_shared<BoundedValue>(Bind(var), bound, std::is_same_v<T, core::Duration>);
}

}  // namespace tq::config

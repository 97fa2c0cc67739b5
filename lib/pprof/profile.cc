/*
 * Merges stack samples and serializes them as a profile.proto message, writing the wire format by
 * hand. AddSample sums the values of equal stacks under one key; Encode then walks those sums and
 * gives locations and functions their ids as it first meets them, asking the Symbolizer for names
 * and mappings. Messages refer to text by its index in a shared string table, so that table can be
 * written only after the last string has been added.
 */
#include "lib/pprof/profile.h"

#include <unordered_map>

namespace tq::pprof {
namespace {

// Protocol buffer wire format, only what profile.proto uses: varints,
// length-delimited fields and packed repeated varints.
class Message {
 public:
  // Emits seven bits at a time, lowest first, with the high bit set on every byte but the last:
  // 300 becomes 0xAC 0x02. Zero still takes one byte.
  void Varint(std::uint64_t value) {
    while (value >= 0x80) {
      bytes_ += static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    bytes_ += static_cast<char>(value);
  }
  // The key is the field number shifted left by three, with wire type 0 in the low bits: field 12
  // gives 0x60. A zero is left out, because readers take a missing field as zero.
  void Uint(int field, std::uint64_t value) {
    if (value == 0) return;
    Varint(static_cast<std::uint64_t>(field) << 3);
    Varint(value);
  }
  // A negative value is sent as its 64-bit two's complement, which takes ten bytes; this is the
  // int64 encoding, not the zigzag one.
  void Int(int field, std::int64_t value) { Uint(field, static_cast<std::uint64_t>(value)); }
  void Bool(int field, bool value) { Uint(field, value ? 1 : 0); }
  // Wire type 2: key, length, then the data. Unlike Uint it writes empty data too, which the
  // string table needs for its entry 0.
  void Bytes(int field, std::string_view data) {
    Varint((static_cast<std::uint64_t>(field) << 3) | 2);
    Varint(data.size());
    bytes_.append(data);
  }
  void Nested(int field, const Message& inner) { Bytes(field, inner.bytes_); }
  // Elements go through Varint rather than Uint, so zeros keep their place: dropping the 0 from
  // {1, 0} would shift later values to the wrong sample type.
  template <class Range>
  void Packed(int field, const Range& values) {
    if (values.empty()) return;
    Message inner;
    for (auto v : values) inner.Varint(static_cast<std::uint64_t>(v));
    Nested(field, inner);
  }
  const std::string& Text() const { return bytes_; }

 private:
  std::string bytes_;
};

// Field numbers of profile.proto.
namespace field {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5, kStringTable = 6,
              kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12;
constexpr int kValueTypeType = 1, kValueTypeUnit = 2;
constexpr int kSampleLocationId = 1, kSampleValue = 2;
constexpr int kMappingId = 1, kMappingStart = 2, kMappingLimit = 3, kMappingOffset = 4, kMappingFilename = 5,
              kMappingBuildId = 6, kMappingHasFunctions = 7;
constexpr int kLocationId = 1, kLocationMappingId = 2, kLocationAddress = 3, kLocationLine = 4;
constexpr int kLineFunctionId = 1;
constexpr int kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3;
}  // namespace field

class StringTable {
 public:
  // The format requires entry 0 to be the empty string, which also makes an omitted index read as
  // empty text.
  StringTable() { Index(""); }
  std::int64_t Index(const std::string& s) {
    // The size before the push is the position the new string will get; for a known string emplace
    // changes nothing and the old index is returned.
    auto [it, added] = index_.emplace(s, static_cast<std::int64_t>(strings_.size()));
    if (added) strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& Strings() const { return strings_; }

 private:
  std::unordered_map<std::string, std::int64_t> index_;
  std::vector<std::string> strings_;
};

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, std::int64_t period)
    : sampleTypes_(std::move(sampleTypes)), periodType_(std::move(periodType)), period_(period) {}

void ProfileBuilder::SetTime(std::int64_t startUnixNanos, std::int64_t durationNanos) {
  start_ = startUnixNanos;
  duration_ = durationNanos;
}

void ProfileBuilder::AddSample(std::span<const std::uintptr_t> stack, std::span<const std::int64_t> values, Leaf leaf) {
  std::vector<std::uintptr_t> key;
  key.reserve(stack.size());
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const bool exact = i == 0 && leaf == Leaf::kExact;
    // A return address points just past its call, possibly into the next function, so one is
    // subtracted to land inside the call. With kExact, {0x1000, 0x2005} becomes {0x1000, 0x2004};
    // a zero is kept, as it would wrap around.
    key.push_back(exact || stack[i] == 0 ? stack[i] : stack[i] - 1);
  }
  auto& sums = samples_[std::move(key)];
  // A new stack starts with zeros; for a known one this changes nothing. Two samples of {1,
  // 10000000} on one stack add up to {2, 20000000}.
  sums.resize(sampleTypes_.size());
  for (std::size_t i = 0; i < values.size() && i < sums.size(); ++i) sums[i] += values[i];
}

std::string ProfileBuilder::Encode(Symbolizer& symbols) const {
  StringTable strings;
  Message profile;
  auto valueType = [&](const ValueType& t) {
    Message m;
    m.Int(field::kValueTypeType, strings.Index(t.type));
    m.Int(field::kValueTypeUnit, strings.Index(t.unit));
    return m;
  };
  for (const auto& t : sampleTypes_) profile.Nested(field::kSampleType, valueType(t));
  const Message periodType = valueType(periodType_);

  std::unordered_map<std::uintptr_t, std::uint64_t> locationIds;
  std::unordered_map<std::string, std::uint64_t> functionIds;
  std::map<std::size_t, bool> usedMappings;  // index -> any function named in it
  Message locations, functions;
  auto locationOf = [&](std::uintptr_t address) {
    // Ids start at 1, since 0 means no location and Uint would omit it.
    auto [it, added] = locationIds.emplace(address, locationIds.size() + 1);
    if (!added) return it->second;
    Message loc;
    loc.Uint(field::kLocationId, it->second);
    auto mapping = symbols.MappingOf(address);
    if (mapping) {
      loc.Uint(field::kLocationMappingId, *mapping + 1);
      // Does not overwrite an existing entry, so a mapping once marked as having a named function
      // stays marked.
      usedMappings.emplace(*mapping, false);
    }
    loc.Uint(field::kLocationAddress, address);
    if (auto name = symbols.FunctionOf(address)) {
      // Keyed by name, so different addresses within one function share a single function entry.
      auto [fn, newFunction] = functionIds.emplace(*name, functionIds.size() + 1);
      if (newFunction) {
        Message f;
        f.Uint(field::kFunctionId, fn->second);
        f.Int(field::kFunctionName, strings.Index(*name));
        f.Int(field::kFunctionSystemName, strings.Index(*name));
        functions.Nested(field::kFunction, f);
      }
      Message line;
      line.Uint(field::kLineFunctionId, fn->second);
      loc.Nested(field::kLocationLine, line);
      if (mapping) usedMappings[*mapping] = true;
    }
    locations.Nested(field::kLocation, loc);
    return it->second;
  };

  for (const auto& [stack, values] : samples_) {
    std::vector<std::uint64_t> ids;
    ids.reserve(stack.size());
    for (auto address : stack) ids.push_back(locationOf(address));
    Message sample;
    sample.Packed(field::kSampleLocationId, ids);
    sample.Packed(field::kSampleValue, values);
    profile.Nested(field::kSample, sample);
  }

  const auto& mappings = symbols.Mappings();
  for (const auto& [index, named] : usedMappings) {
    const Mapping& m = mappings[index];
    Message mapping;
    // Must match the index + 1 stored in the locations. Unused mappings are skipped, so ids may
    // have gaps.
    mapping.Uint(field::kMappingId, index + 1);
    mapping.Uint(field::kMappingStart, m.start);
    mapping.Uint(field::kMappingLimit, m.limit);
    mapping.Uint(field::kMappingOffset, m.offset);
    mapping.Int(field::kMappingFilename, strings.Index(m.file));
    mapping.Int(field::kMappingBuildId, strings.Index(symbols.BuildIdOf(index)));
    mapping.Bool(field::kMappingHasFunctions, named);
    profile.Nested(field::kMapping, mapping);
  }
  // Fields may come in any order: the repeated ones built aside are
  // appended as they are.
  std::string out = profile.Text() + locations.Text() + functions.Text();
  Message tail;
  tail.Nested(field::kPeriodType, periodType);
  tail.Int(field::kPeriod, period_);
  tail.Int(field::kTimeNanos, start_);
  tail.Int(field::kDurationNanos, duration_);
  // Position in the output is the index, so the order must be kept; the mapping loop above added
  // the last strings.
  for (const auto& s : strings.Strings()) tail.Bytes(field::kStringTable, s);
  return out + tail.Text();
}

}  // namespace tq::pprof

#pragma once
// A stream of self-describing records over a pipe, shared by the process
// helper and its client (and by any two copies of the program that hand
// records to each other).
//
// Each record is a 4-byte big-endian length followed by that many bytes of
// CBOR: a map {"type": <the record type's name>, "value": {<field>: <value>}}.
// Fields are matched by name when read: unknown ones are ignored and missing
// ones keep their defaults, so either side can gain a field without breaking
// the other. The type name lets a reader take whichever record comes
// (Next) and tell the kinds apart.
//
// A record type lists its fields once, for both directions:
//
//   struct Release {
//     static constexpr std::string_view kTypeName = "warden.release";
//     std::string Sum;
//     template <class R, class V>
//     static void Fields(R& r, V& v) { v("Sum", r.Sum); }
//   };
//
// Field types: std::string, bool, integers and std::vector<std::string>.

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/error.h"

namespace tq::wire {

// The stream ended cleanly between two records ("EOF").
extern const core::Error ErrEndOfStream;
// The stream ended inside a record ("unexpected EOF").
extern const core::Error ErrUnexpectedEnd;
// A read given up through an Interrupt ("read interrupted").
extern const core::Error ErrInterrupted;

// Longer records are refused on both sides: a length beyond it means the
// stream is out of step, not a record worth allocating for.
inline constexpr std::uint32_t kMaxRecordSize = 16u << 20;
// Records nest a few levels (record, fields, a list of texts); deeper
// nesting is refused before anything is built from it.
inline constexpr int kMaxRecordDepth = 32;

struct Record {
  std::string type;
  nlohmann::json value;  // an object
};

namespace detail {

struct encoder {
  nlohmann::json& out;
  template <class T>
  void operator()(const char* name, const T& value) {
    out[name] = value;
  }
};

inline bool assign(const nlohmann::json& in, std::string& out) {
  if (!in.is_string()) return false;
  out = in.get_ref<const std::string&>();
  return true;
}

inline bool assign(const nlohmann::json& in, bool& out) {
  if (!in.is_boolean()) return false;
  out = in.get<bool>();
  return true;
}

template <std::integral T>
bool assign(const nlohmann::json& in, T& out) {
  if (in.is_number_unsigned()) {
    auto v = in.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (!in.is_number_integer()) return false;
  auto v = in.get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
  } else {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  }
  out = static_cast<T>(v);
  return true;
}

inline bool assign(const nlohmann::json& in, std::vector<std::string>& out) {
  if (!in.is_array()) return false;
  std::vector<std::string> items;
  items.reserve(in.size());
  for (const auto& item : in) {
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

struct decoder {
  const nlohmann::json& in;
  std::string error;
  template <class T>
  void operator()(const char* name, T& value) {
    if (!error.empty()) return;
    auto it = in.find(name);
    if (it == in.end() || it->is_null()) return;
    if (!assign(*it, value)) error = fmt::format("field {}: unexpected {} value", name, it->type_name());
  }
};

}  // namespace detail

template <class T>
nlohmann::json Encode(const T& record) {
  nlohmann::json out = nlohmann::json::object();
  detail::encoder enc{out};
  T::Fields(record, enc);
  return out;
}

// The record as a T; its type name must be T's.
template <class T>
core::Result<T> Decode(const Record& record) {
  if (record.type != T::kTypeName)
    return core::Fail(fmt::format("got a {} record where {} was expected", record.type, T::kTypeName));
  T out{};
  detail::decoder dec{record.value, {}};
  T::Fields(out, dec);
  if (!dec.error.empty()) return core::Fail(fmt::format("{}: {}", T::kTypeName, dec.error));
  return out;
}

class RecordWriter {
 public:
  // `fd` stays the caller's.
  explicit RecordWriter(int fd) : fd_(fd) {}

  template <class T>
  core::Status Write(const T& record) {
    return WriteRecord(T::kTypeName, Encode(record));
  }
  // One whole record in one write. A reader that has gone gives EPIPE, never
  // SIGPIPE.
  core::Status WriteRecord(std::string_view type, const nlohmann::json& value);

 private:
  int fd_;
};

// Lets another task end the waits of the readers built with it: once fired,
// each of their reads fails with ErrInterrupted instead of blocking. Closing
// a descriptor does not wake a read blocked on it, so this is the one way to
// give up on a writer that neither writes nor closes its end (a process that
// handed its end on to another, say).
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Idempotent; safe from any thread.
  void Fire();
  // Readable once fired; -1 when none could be made (then Fire does nothing
  // and reads block as without an interrupt).
  int Fd() const { return read_; }

 private:
  int read_ = -1, write_ = -1;
};

class RecordReader {
 public:
  // `fd` stays the caller's; so does `interrupt`, which must outlive the
  // reader when given.
  explicit RecordReader(int fd, const Interrupt* interrupt = nullptr) : fd_(fd), interrupt_(interrupt) {}

  // Blocks for the next record. ErrEndOfStream when the writer closed its
  // end between records. A record that is not well-formed CBOR, nests
  // deeper than kMaxRecordDepth or declares more items or bytes than follow
  // is an error ("malformed record..."), never a crash; the stream stays in
  // step, since its frame was read whole. ErrInterrupted once the interrupt
  // has fired, also inside a record.
  core::Result<Record> Next();

  template <class T>
  core::Result<T> Read() {
    auto record = Next();
    if (!record) return core::Fail(record.error());
    return Decode<T>(*record);
  }

 private:
  int fd_;
  const Interrupt* interrupt_;
};

}  // namespace tq::wire

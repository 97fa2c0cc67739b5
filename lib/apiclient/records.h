/*
 * Carries records between C++ structs and JSON objects by visiting their fields. Each struct's
 * Fields() template hands a visitor a key, a reference to the member and, where needed, a Form; in
 * records.cc a writer and a reader play that visitor, so both directions follow the same list.
 * Records nest inside each other and in lists because the JSON library finds the to_json and
 * from_json declared near the end for the types in TQ_API_RECORDS. A new record therefore needs a
 * struct, a Fields() and an entry in that macro.
 */
#pragma once
// The service API's records in their JSON wire form. Each record lists its
// fields once, with their JSON keys, in Fields(); the JSON conversions below
// are made from that list. Lists that may be absent are optional: absent
// travels as null, empty as []. A missing key or a null leaves a field as it
// was (zero for a fresh record).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/time.h"

namespace tq::apiclient {

using StringMap = std::map<std::string, std::string>;

// How a field travels besides its key.
enum class Form {
  kValue,        // always written; an absent optional as null
  // Empty means equal to a value-initialised field. An optional that holds an empty string or list
  // is not equal to an absent one, so it is still written.
  kOmitEmpty,    // left out when zero, empty or absent
  // Takes effect on std::uint64_t fields alone; on another type the writer falls back to the plain
  // value. Text is read strictly: "18446744073709551615" fits, while "", "-1" and
  // "18446744073709551616" throw.
  kDecimalText,  // an unsigned number as a JSON string of decimal digits; read from a string or a number
};

struct Host {
  std::uint64_t ID = 0;
  std::string UUID;
  core::Ts Created = 0, Updated = 0, Deleted = 0, LastSeen = 0;
  std::uint64_t Parent = 0;
  std::uint64_t Cluster = 0;
  std::string Name;
  // Absent drops the key, but a present "" is written as "displayName":"", so the two stay
  // distinct on the wire.
  std::optional<std::string> DisplayName;
  std::optional<std::vector<std::string>> Bindings;
  std::string Type;
  std::string Description;
  std::int64_t Status = 0;
  // Elements may be of any JSON type and are kept unconverted. HostText dumps each one, so a
  // string tag shows there with its JSON quotes.
  std::optional<std::vector<nlohmann::json>> Tags;
  std::string Os;
  std::string Arch;
  StringMap Options;
  // The JSON form carries these values in full; the masking happens in HostText alone. Use that
  // function, not the JSON, to show a host in a log.
  StringMap Credentials;
  core::Ts Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;

  // R is deduced as const Host when writing and as Host when reading, which is why the record is a
  // parameter of a static template and not the object of a member function.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("id", r.ID);
    v("uuid", r.UUID);
    v("created", r.Created);
    v("updated", r.Updated);
    v("deleted", r.Deleted);
    v("lastSeen", r.LastSeen);
    v("parent", r.Parent);
    v("cluster", r.Cluster);
    v("name", r.Name);
    v("displayName", r.DisplayName, Form::kOmitEmpty);
    v("bindings", r.Bindings);
    v("type", r.Type);
    v("description", r.Description);
    v("status", r.Status);
    v("tags", r.Tags);
    v("os", r.Os);
    v("arch", r.Arch);
    v("options", r.Options, Form::kOmitEmpty);
    v("credentials", r.Credentials, Form::kOmitEmpty);
    v("discovered", r.Discovered);
    v("hidden", r.Hidden);
    v("isNameUnique", r.IsNameUnique);
  }
  // Compares all members, so a new one takes part without further work. It still has to be added
  // to Fields() by hand, or it is neither sent nor read.
  bool operator==(const Host&) const = default;
};

struct Agent {
  // A member may share its struct's name only while the struct declares no constructor of its own;
  // adding one stops this from compiling.
  std::string Agent;
  std::uint64_t OsHost = 0;
  std::uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string CDNPath;
  std::string Checksum;
  std::string ChecksumSha256;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  std::int64_t CommandsPending = 0;
  std::string Status;
  core::Ts LastSuccessTs = 0, LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  core::Ts LastSeen = 0;
  StringMap Config;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("agent", r.Agent);
    v("osHost", r.OsHost);
    v("targetHost", r.TargetHost);
    v("version", r.Version);
    v("currentVersion", r.CurrentVersion);
    v("cdnPath", r.CDNPath);
    v("checksum", r.Checksum);
    v("checksumSha256", r.ChecksumSha256);
    v("autoUpgrade", r.AutoUpgrade);
    v("isSupervisor", r.IsSupervisor);
    v("running", r.Running);
    v("enabled", r.Enabled);
    v("active", r.Active);
    v("needsRestart", r.NeedsRestart);
    v("commandsPending", r.CommandsPending);
    v("status", r.Status);
    v("lastSuccessTs", r.LastSuccessTs);
    v("lastErrorTs", r.LastErrorTs);
    v("lastErrorDesc", r.LastErrorDesc);
    v("lastErrorEvent", r.LastErrorEvent);
    v("lastSeen", r.LastSeen);
    v("config", r.Config, Form::kOmitEmpty);
  }
  // Inside the struct the plain name Agent means the string member, so the type has to be spelled
  // with the struct keyword.
  bool operator==(const struct Agent&) const = default;
};

struct HostAgents {
  // The struct keyword names the type even though the member takes over its name within this
  // scope.
  struct Host Host;
  std::optional<std::vector<struct Agent>> Agents;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    // Goes through the host's own conversion, so the omission rules of its fields hold at this
    // level too.
    v("host", r.Host);
    v("agents", r.Agents);
  }
  bool operator==(const HostAgents&) const = default;
};

struct HostAgentsRequest {
  std::uint64_t Parent = 0;
  std::optional<std::vector<HostAgents>> Data;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    // Zero is left out, so a receiver cannot tell a parent of zero from one that was not set.
    v("parent", r.Parent, Form::kOmitEmpty);
    v("data", r.Data);
  }
  bool operator==(const HostAgentsRequest&) const = default;
};

struct Result {
  std::int64_t StatusCode = 0;
  std::string Description;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    // Written even when zero, unlike the description, so the code is present in each result sent.
    v("statusCode", r.StatusCode);
    v("description", r.Description, Form::kOmitEmpty);
  }
  bool operator==(const Result&) const = default;
};

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data;
  std::optional<std::vector<struct Result>> Results;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("data", r.Data);
    v("results", r.Results);
  }
  bool operator==(const HostAgentsResponse&) const = default;
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  core::Ts Ts = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("name", r.Name);
    v("status", r.Status);
    v("event", r.Event);
    v("ts", r.Ts);
  }
  bool operator==(const AgentTaskStatus&) const = default;
};

struct AgentStatus {
  std::int64_t Pid = 0;
  std::string Version;
  core::Ts Started = 0;
  std::string Sha;
  core::Ts Ts = 0;
  // Absent and empty differ on the wire: null for no list, [] for a list without tasks.
  std::optional<std::vector<AgentTaskStatus>> Tasks;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("pid", r.Pid);
    v("version", r.Version);
    v("started", r.Started);
    v("sha", r.Sha);
    v("ts", r.Ts);
    v("tasks", r.Tasks);
  }
  bool operator==(const AgentStatus&) const = default;
};

struct Event {
  core::Ts Start = 0;
  std::string UUID;
  // A number here, not a nested record; within this struct the name hides the Host type.
  std::uint64_t Host = 0;
  std::string Type;
  std::string Category;
  std::string Group;
  std::string Metric;
  // Fractions are accepted here and in Score, because the whole-number check covers integral
  // fields only.
  double Duration = 0;
  std::string Level;
  double Score = 0;
  std::uint64_t Digest = 0;
  std::string Message;
  std::string Meta;
  std::string Action;
  // Read with a range check: 4294967296 is one past the 32-bit maximum and throws instead of
  // wrapping to 0.
  std::uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("start", r.Start);
    v("uuid", r.UUID);
    v("host", r.Host);
    v("type", r.Type);
    v("category", r.Category, Form::kOmitEmpty);
    v("group", r.Group);
    v("metric", r.Metric);
    v("duration", r.Duration);
    v("level", r.Level);
    v("score", r.Score);
    // Travels as text because many JSON readers hold numbers as doubles, which are exact only up
    // to 2^53: 9007199254740993 would arrive as 9007199254740992. A plain number is still accepted
    // when reading.
    v("digest", r.Digest, Form::kDecimalText);
    v("message", r.Message);
    v("meta", r.Meta);
    v("action", r.Action, Form::kOmitEmpty);
    v("alert", r.Alert, Form::kOmitEmpty);
    // For a flag, omitting the empty value means the key appears only when it is true; a missing
    // key reads as false in a fresh record.
    v("internal", r.Internal, Form::kOmitEmpty);
    v("resolved", r.Resolved, Form::kOmitEmpty);
  }
  bool operator==(const Event&) const = default;
};

struct Command {
  std::uint64_t Id = 0;
  std::string Command;
  std::string Result;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("id", r.Id);
    v("command", r.Command);
    v("result", r.Result);
  }
  bool operator==(const struct Command&) const = default;
};

struct ConfigElem {
  // Keeps a value that is absent, written as null, apart from one that is set to the empty string.
  std::optional<std::string> Value;
  std::string Source;
  bool Sensitive = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("value", r.Value);
    v("source", r.Source, Form::kOmitEmpty);
    v("sensitive", r.Sensitive, Form::kOmitEmpty);
  }
  bool operator==(const ConfigElem&) const = default;
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    // This key starts with a capital, unlike the others, and key lookup is case-sensitive, so
    // changing it would make the elements read as missing.
    v("Elems", r.Elems);
  }
  bool operator==(const ConfigData&) const = default;
};

struct HostID {
  // Signed, while Host::ID is unsigned. An id of 2^63 or more fits there, but reading it into this
  // field throws.
  std::int64_t ID = 0;
  std::string Hash;
  std::uint32_t Env = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("id", r.ID);
    v("hash", r.Hash);
    v("env", r.Env);
  }
  bool operator==(const HostID&) const = default;
};

// Envelopes of list answers.
struct AgentList {
  std::optional<std::vector<Agent>> Data;
  // Zero doubles as "not given": it is left out when writing, and a missing key leaves it zero.
  std::int64_t Expires = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("data", r.Data);
    v("expires", r.Expires, Form::kOmitEmpty);
  }
};
struct HostList {
  std::optional<std::vector<Host>> Data;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("data", r.Data);
  }
};
struct CommandContainer {
  std::optional<std::vector<Command>> Data;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("data", r.Data);
  }
};

// The body that corrects a registered host's identity, OS and architecture.
struct HostProperties {
  // Only filled fields are sent, so setting Os alone yields a body with just "os". An empty string
  // cannot be sent through this record, and with all three empty the body is {}.
  std::string UUID, Os, Arch;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("uuid", r.UUID, Form::kOmitEmpty);
    v("os", r.Os, Form::kOmitEmpty);
    v("arch", r.Arch, Form::kOmitEmpty);
  }
};

// Every record above, for the JSON conversions declared here and defined
// in records.cc: X(Type) for each.
#define TQ_API_RECORDS(X) \
  X(Host)                 \
  X(Agent)                \
  X(HostAgents)           \
  X(HostAgentsRequest)    \
  X(Result)               \
  X(HostAgentsResponse)   \
  X(AgentTaskStatus)      \
  X(AgentStatus)          \
  X(Event)                \
  X(Command)              \
  X(ConfigElem)           \
  X(ConfigData)           \
  X(HostID)               \
  X(AgentList)            \
  X(HostList)             \
  X(CommandContainer)     \
  X(HostProperties)

// The host record with every field by name, as a log line shows a record:
// {ID:7 UUID:… Created:0 … Name:db1 DisplayName:<nil> … Hidden:false
// IsNameUnique:false}. Maps read map[k:v …]; credential values, secrets,
// read "xxxxx", as do URI passwords in options; texts from the API have
// control characters escaped.
std::string HostText(const Host& h);

// Declares the conversions in the records' own namespace, where argument-dependent lookup finds
// them. records.cc reuses the macro name with function bodies, hence the #undef after use. Reading
// visits fields in list order and throws at the first misfit, so earlier fields are already filled
// by then. A JSON value that is not an object reads as one without keys.
#define TQ_API_JSON(Type)                         \
  void to_json(nlohmann::json& j, const Type& v); \
  void from_json(const nlohmann::json& j, Type& v);
TQ_API_RECORDS(TQ_API_JSON)
#undef TQ_API_JSON

}  // namespace tq::apiclient

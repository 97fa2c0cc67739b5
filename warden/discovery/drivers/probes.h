#pragma once
// Checks that a found process is the server a driver looks for: a "java"
// process may be any Java program, a Redis process may be a Sentinel. Each
// bindings check returns the bindings to register (empty: rejected) and an
// error saying why, which the finder logs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/time.h"
#include "warden/discovery/round.h"

namespace tq::warden::discovery::drivers {

using BindingsVerdict = std::pair<std::string, std::optional<core::Error>>;

// An Elasticsearch server's command line names its bootstrap class.
bool ESCommandLine(const std::vector<std::string>& args);
// The REST port (9200) of an Elasticsearch server, alone.
BindingsVerdict ESBindings(const std::string& baseName, const std::string& bindings);

extern const core::Error ErrAuthRequired;  // "Authentication required"
// Each step of the Redis probe (connecting, one command and its reply) ends
// within this limit, whatever the server does.
inline constexpr core::Duration kRedisProbeLimit = std::chrono::seconds(10);
// The most bindings of one process the Redis probe tries. A server that says
// nothing on one of them costs a step's limit; one that listens on dozens of
// ports and answers none must not cost dozens.
inline constexpr int kMaxRedisProbes = 3;
// A Redis server, not a Sentinel: one of the bindings answers PING (an
// authentication error counts as an answer) and ECHO. The bindings are
// tried in order until the server says anything at all on one (a reply,
// an error, even garbage: its other bindings would say the same), at most
// kMaxRedisProbes of them, and none once `round` is over ("discovery round
// cut short"); a wait in progress ends with the round.
BindingsVerdict RedisBindings(const std::string& baseName, const std::string& bindings, const Round& round);
// RedisBindings with another limit per step.
BindingsVerdict RedisBindingsWithin(core::Duration limit, const std::string& baseName, const std::string& bindings,
                                    const Round& round);

// Whether the server at `binding` greets like a MySQL server (protocol 10).
bool IsMySQL(const std::string& binding);

// Whether `packet`, all that a server sent first, is one whole MySQL greeting
// of protocol 10: at least 21 bytes, whose 4-byte header (length and
// sequence number read as one little-endian number) announces exactly the
// rest.
bool IsMySQLGreeting(std::string_view packet);
// Reads into `into` up to `size` bytes; 0 when the peer closed.
using GreetingRead = std::function<core::Result<std::size_t>(char* into, std::size_t size)>;
// Reads a server's first bytes (at most 1024) with `read`, a second time
// when the first read brought a greeting's header alone, and tells whether
// they are a MySQL greeting. A failed read is no greeting.
bool ReadMySQLGreeting(const GreetingRead& read);
// "http://<address>" when `binding` answers /debug/health as Vitess does
// ("ok" or "not ok"), else "".
std::string IsVitessHTTP(const std::string& binding);
// A Vitess process's MySQL-protocol binding, a comma and its HTTP address
// (a vttablet has no MySQL part). Every binding is asked (two bindings of
// one kind refuse the process), each within half a second; none once
// `round` is over ("discovery round cut short").
BindingsVerdict VitessBindings(const std::string& baseName, const std::string& bindings, const Round& round);

}  // namespace tq::warden::discovery::drivers

#pragma once
// Checks that a found process is the server a driver looks for: a "java"
// process may be any Java program, a Redis process may be a Sentinel. Each
// bindings check returns the bindings to register (empty: rejected) and an
// error saying why, which the finder logs.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/error.h"

namespace tq::warden::discovery::drivers {

using BindingsVerdict = std::pair<std::string, std::optional<core::Error>>;

// An Elasticsearch server's command line names its bootstrap class.
bool ESCommandLine(const std::vector<std::string>& args);
// The REST port (9200) of an Elasticsearch server, alone.
BindingsVerdict ESBindings(const std::string& baseName, const std::string& bindings);

extern const core::Error ErrAuthRequired;  // "Authentication required"
// A Redis server, not a Sentinel: one of the bindings answers PING (an
// authentication error counts as an answer) and ECHO.
BindingsVerdict RedisBindings(const std::string& baseName, const std::string& bindings);

// Whether the server at `binding` greets like a MySQL server (protocol 10).
bool IsMySQL(const std::string& binding);
// "http://<address>" when `binding` answers /debug/health as Vitess does
// ("ok" or "not ok"), else "".
std::string IsVitessHTTP(const std::string& binding);
// A Vitess process's MySQL-protocol binding, a comma and its HTTP address
// (a vttablet has no MySQL part).
BindingsVerdict VitessBindings(const std::string& baseName, const std::string& bindings);

}  // namespace tq::warden::discovery::drivers

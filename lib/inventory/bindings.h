#pragma once
// The TCP addresses a process listens on, and their text form. The text is
// what crosses the program: it is stored in host and agent options as
// "binding" and hashed into the identities of discovered servers, so equal
// sets of addresses must always give equal texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/inventory/platform.h"

namespace tq::inventory {

struct Bindings {
  std::vector<std::string> Bind;  // entries normalised by xnet::GetBindStr
  std::string Namespace;          // network namespace label; may be empty

  // "127.0.0.1:3306,[::1]:3306", or "<namespace>@(<entries>)".
  std::string String() const;
  bool operator==(const Bindings&) const = default;
};

// The text form; none gives "".
std::string String(const std::optional<Bindings>& bindings);

// Normalises every entry (xnet::GetBindStr), keeping their order. With
// `resolve`, host names expand to their addresses (xnet::GetOrResolveBindStr,
// through the process's resolver) and the result is sorted in byte order.
// One entry that gives nothing rejects the whole list; an empty result is
// none as well.
std::optional<std::vector<std::string>> sanitizedBinds(std::vector<std::string> binds, bool resolve);

// Reads the text form back: "a,b" or "ns@(a,b)". None when the namespace
// form is malformed or sanitizedBinds rejects the entries.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// One listening socket as "address:port" ("[address]:port" for IPv6).
std::string ListenerText(const platform::Listener& listener);

// The listening TCP bindings of `pid`, none when it listens nowhere. A
// process in another network namespace (a container) is answered in its
// own, with the namespace's label (platform::NetworkNamespaceLabel).
// `sortBinds` sorts (and so also resolves) the entries; `name` and `ppid`
// only appear in debug lines. A process that is gone gives ErrSysctlNoEntry,
// one whose descriptors cannot be read gives the system error.
core::Result<std::optional<Bindings>> LookupProcessBindings(int pid, int ppid, std::string_view name, bool sortBinds);

// LookupProcessBindings for discovery, which skips a process without
// bindings whatever the reason: a failure is logged as a warning and gives
// none.
std::optional<Bindings> GetProcessBindings(int pid, int ppid, std::string_view name, bool sortBinds);

}  // namespace tq::inventory

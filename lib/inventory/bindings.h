#pragma once
// The TCP addresses a process listens on, and their text form. The text is
// what crosses the program: it is stored in host and agent options as
// "binding" and hashed into the identities of discovered servers, so equal
// sets of addresses must always give equal texts.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/clock.h"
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

// One dump of this network namespace's listening sockets
// (platform::DumpListeners).
core::Result<platform::ListenerTable> DumpListeners();

// Hands the lookups that come within `window` of a dump (on `clock`) that
// same dump: the lookups of one discovery round then share one, where each
// would otherwise have the kernel list every listener of the machine. A
// failed dump is shared the same way, so a kernel that cannot be asked is
// asked again only after the window.
class ListenerReuse final : public platform::ListenerSource {
 public:
  using Dump = std::function<core::Result<platform::ListenerTable>()>;

  ListenerReuse(core::Clock& clock, core::Duration window, Dump dump);

  core::Result<Shared> Recent() override;
  core::Result<std::shared_ptr<const platform::ListenerTable>> Fresh() override;

 private:
  using TablePtr = std::shared_ptr<const platform::ListenerTable>;

  // Under mu_.
  void dumpNow(core::TimePoint now);

  core::Clock& clock_;
  const core::Duration window_;
  const Dump dump_;
  // Held while dumping: lookups that come meanwhile wait for that dump
  // instead of asking for their own.
  std::mutex mu_;
  std::optional<core::TimePoint> at_;  // of the last dump; none before the first
  core::Result<TablePtr> last_ = TablePtr();
};

// The listening TCP bindings of `pid`, none when it listens nowhere. A
// process in another network namespace (a container) is answered in its
// own, with the namespace's label (platform::NetworkNamespaceLabel).
// `sortBinds` sorts (and so also resolves) the entries; `name` and `ppid`
// only appear in debug lines. One in this program's namespace is looked up
// in a table from `listeners` (see ListenerReuse); null: in a dump of its
// own. A process that is gone gives ErrSysctlNoEntry, one whose descriptors
// cannot be read gives the system error.
core::Result<std::optional<Bindings>> LookupProcessBindings(int pid, int ppid, std::string_view name, bool sortBinds,
                                                            platform::ListenerSource* listeners = nullptr);

// LookupProcessBindings for discovery, which skips a process without
// bindings whatever the reason: a failure is logged as a warning and gives
// none.
std::optional<Bindings> GetProcessBindings(int pid, int ppid, std::string_view name, bool sortBinds,
                                           platform::ListenerSource* listeners = nullptr);

}  // namespace tq::inventory

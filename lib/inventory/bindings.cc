/*
 * Turns listening sockets into binding lists and converts those lists to and from text. For a
 * process, the lookup asks the platform layer for its listeners, writes each as host:port and adds
 * the network namespace label. ListenerReuse keeps the latest listener dump under a mutex, so that
 * calls close together can share one. ListenerTable, the content of such a dump, is sorted by
 * inode once and then answers which sockets a process owns by binary search.
 */
#include "lib/inventory/bindings.h"

#include <sys/socket.h>

#include <algorithm>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "lib/xnet/addr.h"

namespace tq::inventory {

// Entries "a:80" and "b:81" in namespace "ns" give "ns@(a:80,b:81)", the form ParseBindings splits
// again; without a namespace only the list is written.
std::string Bindings::String() const {
  std::string entries = core::Join(Bind, ",");
  if (Namespace.empty()) return entries;
  return Namespace + "@(" + entries + ")";
}

std::string String(const std::optional<Bindings>& bindings) { return bindings ? bindings->String() : ""; }

std::optional<std::vector<std::string>> sanitizedBinds(std::vector<std::string> binds, bool resolve) {
  // Literals are normalised in place; the list is copied only when a host
  // name expands.
  std::vector<std::string> expanded;
  bool expanding = false;
  for (size_t i = 0; i < binds.size(); ++i) {
    std::string bind = xnet::GetBindStr(binds[i]);
    if (!bind.empty()) {
      if (expanding) {
        expanded.push_back(std::move(bind));
      } else {
        binds[i] = std::move(bind);
      }
      continue;
    }
    // One entry that is not a literal fails the whole list when names may not be resolved.
    if (!resolve) return std::nullopt;
    auto addresses = xnet::GetOrResolveBindStr(binds[i]);
    if (addresses.empty()) return std::nullopt;
    if (!expanding) {
      expanding = true;
      // The entries before i are already normalised and move over together; from here on results
      // go to expanded. For a literal, a host name and another literal, this happens at i = 1: the
      // first literal moves, the addresses follow, then the last literal.
      expanded.assign(std::make_move_iterator(binds.begin()), std::make_move_iterator(binds.begin() + i));
    }
    for (auto& address : addresses) expanded.push_back(std::move(address));
  }
  if (expanding) binds = std::move(expanded);
  // Without resolving, the entries keep the order in which they were given.
  if (resolve) std::sort(binds.begin(), binds.end());
  if (binds.empty()) return std::nullopt;
  return binds;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string ns;
  std::string_view entries = text;
  if (text.find('@') != std::string_view::npos) {
    size_t open = text.find("@(");
    // Once an '@' occurs, exactly one "@(" is required. "ns@(a:80)" splits into "ns" and "a:80)",
    // while "ns@()" and "@(a:80)" are refused below for an empty list and an empty namespace.
    if (open == std::string_view::npos || text.find("@(", open + 2) != std::string_view::npos) return std::nullopt;
    std::string_view first = text.substr(0, open), second = text.substr(open + 2);
    if (first.empty() || second.size() < 2 || second.back() != ')') return std::nullopt;
    ns = first;
    entries = second.substr(0, second.size() - 1);
  }
  auto binds = sanitizedBinds(core::Split(entries, ','), resolve);
  if (!binds) return std::nullopt;
  return Bindings{std::move(*binds), std::move(ns)};
}

std::string ListenerText(const platform::Listener& listener) {
  // An IPv4 address sits in the last four of the sixteen address bytes.
  const xnet::IP ip = listener.family == AF_INET ? xnet::IP::FromBytes(listener.address.data() + 12, 4)
                                                 : xnet::IP::FromBytes(listener.address.data(), 16);
  return xnet::JoinHostPort(ip.String(), std::to_string(listener.port));
}

core::Result<platform::ListenerTable> DumpListeners() { return platform::DumpListeners(); }

ListenerReuse::ListenerReuse(core::Clock& clock, core::Duration window, Dump dump)
    : clock_(clock), window_(window), dump_(std::move(dump)) {}

// Callers hold mu_. A failure is stored with its time like a table, so Recent repeats the error
// within the window instead of dumping again. Earlier tables stay valid for those who still share
// them.
void ListenerReuse::dumpNow(core::TimePoint now) {
  auto table = dump_();
  if (table) {
    last_ = std::make_shared<const platform::ListenerTable>(std::move(*table));
  } else {
    last_ = core::Fail(table.error());
  }
  at_ = now;
}

core::Result<ListenerReuse::Shared> ListenerReuse::Recent() {
  // Held during the dump as well, so callers arriving meanwhile wait and can then use its result.
  std::lock_guard lock(mu_);
  const core::TimePoint now = clock_.Now();
  // A clock set back makes the age unknown: the dump is taken again.
  const bool earlier = at_ && now >= *at_ && now - *at_ < window_;
  if (!earlier) dumpNow(now);
  if (!last_) return core::Fail(last_.error());
  // The flag tells the caller that the table comes from an earlier call and may miss newer
  // sockets.
  return Shared{*last_, earlier};
}

core::Result<std::shared_ptr<const platform::ListenerTable>> ListenerReuse::Fresh() {
  std::lock_guard lock(mu_);
  // Ignores the age of the last dump but renews it, so a following Recent can share this table.
  dumpNow(clock_.Now());
  return last_;
}

core::Result<std::optional<Bindings>> LookupProcessBindings(int pid, int ppid, std::string_view name, bool sortBinds,
                                                            platform::ListenerSource* listeners) {
  // The name is used for log lines only.
  if (name.empty()) name = "?";
  auto found = platform::ListeningSockets(pid, listeners);
  if (!found) return core::Fail(found.error());
  std::vector<std::string> entries;
  entries.reserve(found->size());
  for (const auto& l : *found) {
    if (l.pid != pid) continue;
    entries.push_back(ListenerText(l));
    log::Debugf("name {} pid {} ppid {} binding {}", name, pid, ppid, entries.back());
  }
  // No listeners is a success with an empty value, distinct from an error, and it skips the
  // namespace lookup.
  if (entries.empty()) return std::optional<Bindings>();
  auto label = platform::NetworkNamespaceLabel(pid);
  if (!label) return core::Fail(label.error());
  if (!label->empty()) log::Debugf("name {} pid {} listens in network namespace {}", name, pid, *label);
  // Listener texts are written in the normalised form already, so of what
  // sanitizedBinds does only the sorting changes them; a server holding
  // thousands of sockets is spared parsing each one back.
  if (sortBinds) std::sort(entries.begin(), entries.end());
  return std::optional<Bindings>(Bindings{std::move(entries), std::move(*label)});
}

std::optional<Bindings> GetProcessBindings(int pid, int ppid, std::string_view name, bool sortBinds,
                                           platform::ListenerSource* listeners) {
  auto bindings = LookupProcessBindings(pid, ppid, name, sortBinds, listeners);
  // Callers get the same empty value for a failure as for no listeners; only the warning tells
  // them apart.
  if (!bindings) {
    log::Warnf("problem detecting ports being listened on: err {} (pid {})", bindings.error().Message(), pid);
    return std::nullopt;
  }
  return std::move(*bindings);
}

}  // namespace tq::inventory

namespace tq::inventory::platform {

ListenerTable::ListenerTable(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // The binary searches below depend on this order.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.inode < b.inode; });
}

namespace {
bool beforeInode(const ListenerTable::Entry& e, std::uint64_t inode) { return e.inode < inode; }
}  // namespace

// The inodes must be in ascending order. With 3, 5, 9 in the table and 5, 5, 7, 9 asked for, the
// first 5 matches and moves on to 9, the second 5 and the 7 find 9 and are skipped, and 9 matches:
// two listeners.
std::vector<Listener> ListenerTable::Owned(int pid, const std::vector<std::uint64_t>& inodes) const {
  std::vector<Listener> out;
  // Both lists are sorted: each search starts where the last one ended.
  auto entry = entries_.begin();
  for (std::uint64_t inode : inodes) {
    entry = std::lower_bound(entry, entries_.end(), inode, beforeInode);
    if (entry == entries_.end()) break;
    if (entry->inode != inode) continue;
    out.push_back(entry->listener);
    // Set on the copy, so the table itself stays unchanged and can serve other processes.
    out.back().pid = pid;
    // A duplicated descriptor holds the same socket again: it is one
    // listener.
    ++entry;
  }
  return out;
}

bool ListenerTable::Contains(std::uint64_t inode) const {
  auto entry = std::lower_bound(entries_.begin(), entries_.end(), inode, beforeInode);
  return entry != entries_.end() && entry->inode == inode;
}

}  // namespace tq::inventory::platform

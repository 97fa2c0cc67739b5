#include "lib/inventory/bindings.h"

#include <sys/socket.h>

#include <algorithm>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "lib/xnet/addr.h"

namespace tq::inventory {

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
    if (!resolve) return std::nullopt;
    auto addresses = xnet::GetOrResolveBindStr(binds[i]);
    if (addresses.empty()) return std::nullopt;
    if (!expanding) {
      expanding = true;
      expanded.assign(std::make_move_iterator(binds.begin()), std::make_move_iterator(binds.begin() + i));
    }
    for (auto& address : addresses) expanded.push_back(std::move(address));
  }
  if (expanding) binds = std::move(expanded);
  if (resolve) std::sort(binds.begin(), binds.end());
  if (binds.empty()) return std::nullopt;
  return binds;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string ns;
  std::string_view entries = text;
  if (text.find('@') != std::string_view::npos) {
    size_t open = text.find("@(");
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
  const xnet::IP ip = listener.family == AF_INET ? xnet::IP::FromBytes(listener.address.data() + 12, 4)
                                                 : xnet::IP::FromBytes(listener.address.data(), 16);
  return xnet::JoinHostPort(ip.String(), std::to_string(listener.port));
}

core::Result<std::optional<Bindings>> LookupProcessBindings(int pid, int ppid, std::string_view name, bool sortBinds) {
  if (name.empty()) name = "?";
  auto listeners = platform::ListeningSockets(pid);
  if (!listeners) return core::Fail(listeners.error());
  std::vector<std::string> entries;
  entries.reserve(listeners->size());
  for (const auto& l : *listeners) {
    if (l.pid != pid) continue;
    entries.push_back(ListenerText(l));
    log::Debugf("name {} pid {} ppid {} binding {}", name, pid, ppid, entries.back());
  }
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

std::optional<Bindings> GetProcessBindings(int pid, int ppid, std::string_view name, bool sortBinds) {
  auto bindings = LookupProcessBindings(pid, ppid, name, sortBinds);
  if (!bindings) {
    log::Warnf("problem detecting ports being listened on: err {} (pid {})", bindings.error().Message(), pid);
    return std::nullopt;
  }
  return std::move(*bindings);
}

}  // namespace tq::inventory

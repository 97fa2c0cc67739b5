/*
 * Turns a host name into a list of distinct IP addresses, either through getaddrinfo or through a
 * hosts file followed by direct DNS queries. LookupHost answers literals itself, then picks one of
 * two replaceable slots from a process-wide state. Both lookups collect through addUnique, so
 * results keep first-seen order, with IPv4-mapped addresses reduced to IPv4. ForceBuiltinResolver
 * and ScopedResolvers change that same state, under the same mutex.
 */
#include "lib/xnet/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "lib/core/text.h"

namespace tq::xnet {

namespace {

core::Error lookupError(std::string_view host, std::string_view reason) {
  return core::Error(fmt::format("lookup {}: {}", host, reason));
}

void addUnique(std::vector<IP>& out, const IP& ip) {
  // A linear scan keeps the order of arrival, which a set would lose.
  for (const IP& have : out)
    if (have.Equal(ip)) return;
  out.push_back(ip);
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes must match before the loop, which indexes `b` by the length of `a`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (core::AsciiLower(a[i]) != core::AsciiLower(b[i])) return false;
  }
  return true;
}

// Addresses listed for `host` in a hosts file, in file order.
std::vector<IP> hostsFileLookup(const std::string& path, std::string_view host) {
  std::vector<IP> out;
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened ends the loop at once; the empty result then sends BuiltinLookup
  // on to DNS.
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addr, name;
    if (!(fields >> addr)) continue;
    IP ip = ParseIP(addr);
    if (!ip) continue;
    while (fields >> name) {
      // BuiltinLookup strips the final dot from the host it looks for, so a listed "db.local." has
      // to lose its dot too.
      if (!name.empty() && name.back() == '.') name.pop_back();
      if (equalFold(name, host)) addUnique(out, ip.To4() ? ip.To4() : ip);
    }
  }
  return out;
}

// glibc also names a function __res_state, hence the elaborated name.
using resState = struct __res_state;

struct resStateDeleter {
  void operator()(resState* state) const {
    res_nclose(state);
    delete state;
  }
};

// Overwrites the servers that res_ninit loaded, so it must run after it. The timings below change
// only on this path; lookups through the system configuration keep theirs.
core::Status setNameservers(resState* state, const std::vector<std::string>& servers) {
  int n = 0;
  for (const std::string& server : servers) {
    // nsaddr_list has room for MAXNS entries; further servers are ignored.
    if (n == MAXNS) break;
    std::string host = server, port = "53";
    if (size_t colon = server.find(':'); colon != std::string::npos) {
      host = server.substr(0, colon);
      port = server.substr(colon + 1);
    }
    // To4 yields an empty IP for an IPv6 address, which is refused here because exactly four bytes
    // are copied into the sockaddr_in below.
    IP ip = ParseIP(host).To4();
    if (!ip) return core::Fail(fmt::format("bad name server {}", server));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    std::memcpy(&sin.sin_addr, ip.Bytes(), 4);
    state->nsaddr_list[n++] = sin;
  }
  state->nscount = n;
  // A test server answers at once or not at all.
  state->retrans = 1;
  state->retry = 1;
  return core::Ok();
}

// `mu` guards the slots. `forced` is atomic so that BuiltinResolverForced can read it without the
// lock.
struct resolverState {
  std::mutex mu;
  Resolvers resolvers = DefaultResolvers();
  // The environment is read once, when the state is first used; later changes to the variable do
  // not move the flag. Only the exact value "builtin" sets it.
  std::atomic<bool> forced{[] {
    const char* v = std::getenv(kResolverEnv);
    return v != nullptr && std::string_view(v) == kResolverBuiltin;
  }()};
};

resolverState& state() {
  static resolverState* s = new resolverState;  // used until the process ends
  return *s;
}

}  // namespace

core::Result<std::vector<IP>> SystemLookup(std::string_view host) {
  // A string_view need not end in a null byte, which getaddrinfo requires.
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return tl::make_unexpected(lookupError(host, "no such host"));
    // For EAI_SYSTEM the actual reason is in errno, not in the return code.
    if (rc == EAI_SYSTEM) return tl::make_unexpected(lookupError(host, std::strerror(errno)));
    return tl::make_unexpected(lookupError(host, ::gai_strerror(rc)));
  }
  std::vector<IP> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      addUnique(out, IP::FromBytes(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4));
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      IP ip = IP::FromBytes(reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr), 16);
      addUnique(out, ip.To4() ? ip.To4() : ip);
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return tl::make_unexpected(lookupError(host, "no such host"));
  return out;
}

void AppendAnswerAddresses(std::span<const std::uint8_t> answer, std::vector<IP>& out) {
  if (answer.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return;
  ns_msg msg;
  // ns_initparse walks all sections first, so a message cut off in its last record adds nothing,
  // not even its intact earlier records.
  if (ns_initparse(answer.data(), static_cast<int>(answer.size()), &msg) < 0) return;
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) continue;
    if (ns_rr_class(rr) != ns_c_in) continue;
    // The length is checked because FromBytes is told to read a fixed count; a 3-byte A record
    // would otherwise be read past its data.
    if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) addUnique(out, IP::FromBytes(ns_rr_rdata(rr), 4));
    if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
      IP ip = IP::FromBytes(ns_rr_rdata(rr), 16);
      addUnique(out, ip.To4() ? ip.To4() : ip);
    }
  }
}

// Tries the cheapest source first: a literal, then the hosts file, then DNS. A match in the hosts
// file ends the lookup, so DNS adds nothing to it.
core::Result<std::vector<IP>> BuiltinLookup(std::string_view host, const BuiltinResolverConfig& config) {
  if (IP ip = ParseIP(host)) return std::vector<IP>{ip.To4() ? ip.To4() : ip};
  std::string_view bare = host;
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  // Both "" and "." end up here.
  if (bare.empty()) return tl::make_unexpected(lookupError(host, "no such host"));
  if (auto fromFile = hostsFileLookup(config.hostsFile, bare); !fromFile.empty()) return fromFile;

  // Each call has its own resolver state, so concurrent lookups share neither sockets nor error
  // codes.
  std::unique_ptr<resState, resStateDeleter> res(new resState());
  if (res_ninit(res.get()) != 0) return tl::make_unexpected(lookupError(host, "cannot read resolver configuration"));
  if (!config.nameservers.empty()) {
    if (auto ok = setNameservers(res.get(), config.nameservers); !ok) {
      return tl::make_unexpected(lookupError(host, ok.error().Message()));
    }
  }
  // The query uses the host as given, not `bare`: a final dot tells res_nsearch that the name is
  // absolute and the search list does not apply.
  std::string name(host);
  // Larger than the longest DNS message, whose length has to fit in 16 bits.
  std::vector<unsigned char> answer(65536);
  std::vector<IP> out;
  int herr = 0;
  // A is asked before AAAA, so IPv4 addresses come first in the result.
  for (int type : {ns_t_a, ns_t_aaaa}) {
    int len = res_nsearch(res.get(), name.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
    if (len < 0) {
      // Keeps the first failure unless a later one is TRY_AGAIN. If A gives HOST_NOT_FOUND and
      // AAAA gives TRY_AGAIN, the lookup reports a temporary failure, since the name may still
      // exist.
      if (herr == 0 || res->res_h_errno == TRY_AGAIN) herr = res->res_h_errno;
      continue;
    }
    // The returned length can exceed the buffer when the answer did not fit, hence the cap.
    AppendAnswerAddresses({answer.data(), std::min(static_cast<size_t>(len), answer.size())}, out);
  }
  if (!out.empty()) return out;
  // `herr` is still 0 when both queries were answered without a usable address; that takes the
  // default branch.
  switch (herr) {
    case TRY_AGAIN: return tl::make_unexpected(lookupError(host, "temporary failure in name resolution"));
    case NO_RECOVERY: return tl::make_unexpected(lookupError(host, "server misbehaving"));
    default: return tl::make_unexpected(lookupError(host, "no such host"));
  }
}

Resolvers DefaultResolvers() {
  // The lambdas fit the slot's one-argument signature; std::function could not supply
  // BuiltinLookup's default config by itself.
  return Resolvers{
      .system = [](std::string_view host) { return SystemLookup(host); },
      .builtin = [](std::string_view host) { return BuiltinLookup(host); },
  };
}

core::Result<std::vector<IP>> LookupHost(std::string_view host) {
  if (IP ip = ParseIP(host)) return std::vector<IP>{ip.To4() ? ip.To4() : ip};
  auto& s = state();
  LookupFunc lookup;
  {
    std::lock_guard lock(s.mu);
    // The slot is copied so that the lookup runs unlocked; a slow one then blocks neither other
    // lookups nor a switch of resolver.
    lookup = s.forced.load() ? s.resolvers.builtin : s.resolvers.system;
  }
  return lookup(host);
}

void ForceBuiltinResolver() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.forced = true;
  ::setenv(kResolverEnv, kResolverBuiltin, 1);
}

bool BuiltinResolverForced() { return state().forced.load(); }

ScopedResolvers::ScopedResolvers(Resolvers resolvers, bool forceBuiltin) {
  // Throws before anything is changed, because the destructor does not run for an object whose
  // constructor failed.
  if (!resolvers.system || !resolvers.builtin) throw std::invalid_argument("ScopedResolvers: empty slot");
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Nested instances must end in reverse order, since each puts back what it found.
  previous_ = std::exchange(s.resolvers, std::move(resolvers));
  previousForced_ = s.forced.exchange(forceBuiltin);
  const char* env = std::getenv(kResolverEnv);
  // Tells an unset variable from one set to the empty string, so the destructor can unset it
  // again.
  hadEnv_ = env != nullptr;
  previousEnv_ = env ? env : "";
}

ScopedResolvers::~ScopedResolvers() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.resolvers = std::move(previous_);
  s.forced = previousForced_;
  if (hadEnv_) {
    ::setenv(kResolverEnv, previousEnv_.c_str(), 1);
  } else {
    ::unsetenv(kResolverEnv);
  }
}

}  // namespace tq::xnet

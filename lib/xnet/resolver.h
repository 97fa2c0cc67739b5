#pragma once
// Host-name resolution for Dial, the HTTP transport and GetOrResolveBindStr.
//
// Two resolvers exist: the system's (getaddrinfo, through NSS) and a built-in
// one that reads /etc/hosts and then asks the name servers of
// /etc/resolv.conf directly (libresolv), bypassing NSS. Some systems' NSS
// set-ups reject the lookup flags with "Invalid value for ai_flags"; the entry
// point then forces the built-in resolver, for this process and, through
// TQ_DNS_RESOLVER=builtin in the environment, for the processes it starts.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/xnet/addr.h"

namespace tq::xnet {

inline constexpr const char* kResolverEnv = "TQ_DNS_RESOLVER";
inline constexpr const char* kResolverBuiltin = "builtin";

// Resolves with the process's current resolver. An IP literal is returned as
// it is. Errors read "lookup <host>: <reason>".
core::Result<std::vector<IP>> LookupHost(std::string_view host);

// From now on the built-in resolver serves this process; TQ_DNS_RESOLVER is
// set so that children start with it too. A process started with that
// variable uses the built-in resolver from the beginning.
void ForceBuiltinResolver();
bool BuiltinResolverForced();

// The two resolvers themselves.
core::Result<std::vector<IP>> SystemLookup(std::string_view host);

struct BuiltinResolverConfig {
  // IPv4 name servers as "a.b.c.d" or "a.b.c.d:port" replacing those of
  // /etc/resolv.conf (tests point this at a local server).
  std::vector<std::string> nameservers;
  std::string hostsFile = "/etc/hosts";
};
core::Result<std::vector<IP>> BuiltinLookup(std::string_view host, const BuiltinResolverConfig& config = {});

// Adds the addresses of a name server's answer (a whole DNS message) to
// `out`: each A and AAAA record of the answer section in the IN class, an
// IPv4-mapped IPv6 address as its IPv4 one, none that `out` already holds.
// Other records add nothing, nor does a message that is not well formed
// (the answer comes off the network: it may be anything). For example an
// answer with the records A 10.9.8.7, AAAA ::ffff:10.9.8.7 and
// AAAA 2001:db8::7 adds 10.9.8.7 and 2001:db8::7.
void AppendAnswerAddresses(std::span<const std::uint8_t> answer, std::vector<IP>& out);

// The resolver slots, replaceable by tests through ScopedResolvers.
using LookupFunc = std::function<core::Result<std::vector<IP>>(std::string_view host)>;
struct Resolvers {
  LookupFunc system;
  LookupFunc builtin;
};
Resolvers DefaultResolvers();

// Installs `resolvers` (both slots must be set) and the forced flag for its
// lifetime; restores the previous ones (and TQ_DNS_RESOLVER) afterwards.
class ScopedResolvers {
 public:
  explicit ScopedResolvers(Resolvers resolvers, bool forceBuiltin = false);
  ~ScopedResolvers();
  ScopedResolvers(const ScopedResolvers&) = delete;
  ScopedResolvers& operator=(const ScopedResolvers&) = delete;

 private:
  Resolvers previous_;
  bool previousForced_;
  std::string previousEnv_;
  bool hadEnv_;
};

}  // namespace tq::xnet

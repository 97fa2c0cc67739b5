// Feeds arbitrary bytes to the reader of configured server URIs, as users
// write them in drv-manual-host-uri. Names are never resolved and service
// names never looked up (a fuzzer must not reach the network or depend on
// the machine's files). Any crash, hang or sanitizer report is a fault, and
// so is an accepted URI without the address its agents need.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/xnet/resolver.h"
#include "warden/discovery/drivers/manual.h"

namespace {

tq::core::Result<std::vector<tq::xnet::IP>> loopbackOnly(std::string_view) {
  return std::vector<tq::xnet::IP>{tq::xnet::IP::V4(127, 0, 0, 1)};
}

const tq::xnet::ScopedResolvers kResolvers({loopbackOnly, loopbackOnly});

tq::core::Result<int> fixedPorts(std::string_view service) {
  if (service == "mysql") return 3306;
  return tq::core::Fail("lookup tcp/" + std::string(service) + ": unknown port");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::warden::discovery::drivers;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto parsed : {ParseURI(text, fixedPorts), ParseNameURI(text, fixedPorts)}) {
    if (!parsed) continue;
    if (parsed->bindings.empty() || parsed->hostType.empty() || !parsed->agents) std::abort();
    if (!parsed->credentials.contains("host") || !parsed->credentials.contains("port")) std::abort();
  }
  return 0;
}

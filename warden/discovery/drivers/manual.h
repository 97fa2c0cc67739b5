#pragma once
// The manual driver: database servers the user lists as URIs in the
// "host-uri" option, for servers local discovery cannot see (another
// machine, a managed service) or that need credentials, TLS settings or a
// fixed capture method:
//
//   [<name>=]<schema>://[<user>[:<password>]@]<host>:<port>[/<db>][?key=value&...]
//
// The list is parsed once; every round registers each host like a server
// found on this machine (same identity, same agents), with the credentials
// its agents need. A password never leaves in a log line or an error: the
// URIs are shown with it masked, and one whose user information is not
// where a URI has it (a "/", "?" or "#" in the password, or a "," that cut
// it in pieces) without any of that information.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/config/option_value.h"
#include "lib/core/error.h"
#include "warden/discovery/drivers/drivers.h"
#include "warden/discovery/registry.h"

namespace tq::warden::discovery::drivers {

// The port of a TCP service name ("mysql" is 3306).
using PortLookup = std::function<core::Result<int>(std::string_view service)>;

// One parsed URI.
struct HostAttrs {
  std::string hostType;  // the host's Type: the driver name of its kind
  std::string name;      // before "=", or empty
  std::string product;
  std::string bindings;  // identity and agents' binding
  std::string captureMethod;
  AgentSet agents;
  StringMap credentials;  // travels to the service with the host
  StringMap extraArgs;    // more host attributes
};

// "host:port" (IPv6 in brackets, a zone after "%") with the port as a number
// or a service name. Errors: "unable to read host/port: ...", "empty host or
// port", "invalid port number: <n>", "bad port: ...".
core::Result<std::pair<std::string, int>> GetHostPort(std::string_view text, const PortLookup& lookupPort);
// A URI without a name part.
core::Result<HostAttrs> ParseURI(std::string_view text, const PortLookup& lookupPort);
// "<name>=<uri>"; any failure is "no name found".
core::Result<HostAttrs> ParseNameURI(std::string_view text, const PortLookup& lookupPort);

class ManualDriver final : public Driver {
 public:
  explicit ManualDriver(PortLookup lookupPort);
  // host-uri (sensitive), and the hidden query-capture and log-source.
  DriverOpts Options();
  void SetRegistrar(std::shared_ptr<DriverRegistrar> registrar) { registrar_ = std::move(registrar); }
  void Discover(const Round& round) override;

 private:
  void addInstance(const HostAttrs& host);

  PortLookup lookupPort_;
  std::shared_ptr<DriverRegistrar> registrar_;
  tq::config::StringSlice hostURIs_;
  std::shared_ptr<tq::config::StringChoose> capture_;
  std::shared_ptr<tq::config::StringChoose> logSource_;
  std::vector<HostAttrs> hosts_;
  std::vector<std::string> uriParseErrors_;  // each naming its URI, without its password
  bool urisParsed_ = false;
};

// Registers the manual driver (visible). `lookupPort` defaults to the
// system's services database.
void RegisterManualDriver(Registry& registry, PortLookup lookupPort = {});

}  // namespace tq::warden::discovery::drivers

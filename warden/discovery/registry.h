#pragma once
// The discovery drivers compiled into the program and one discovery round.
// Each driver knows one way of finding database servers; it registers with
// the registry at start-up, before the options are parsed, together with the
// agents it may set up and the options it adds. The registry publishes an
// on/off option per driver and the drivers' own options, tells which drivers
// and agents are in use, runs a round (every enabled driver in turn, a panic
// in one contained and reported), and gives each driver a view of the host
// registrar that names the driver and refuses agents it did not declare.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config/config.h"
#include "lib/core/error.h"
#include "warden/discovery/round.h"
#include "warden/provider/sys/sys.h"

namespace tq::warden::discovery {

using StringMap = std::map<std::string, std::string>;

// A discovered host, as a driver registers it.
struct Host {
  std::string UUID;  // stable identity of the server, unique per OS host
  std::string Name;
  std::string Type;  // the driver's name
  std::string Description;
  StringMap Options;
  bool Orphan = false;  // registered without a parent OS host
};

// An agent to set up on a registered host.
struct Agent {
  std::string Name;
  StringMap Options;
};

extern const core::Error ErrAlreadyRegistered;  // "already registered"
extern const core::Error ErrAgentNotDefined;    // "agent not defined"
// "type mismatch for host <uuid>; known as <known>, referenced as <new>".
core::Error TypeMismatch(const std::string& uuid, const std::string& knownType, const std::string& newType);

class HostHandle {
 public:
  virtual ~HostHandle() = default;
  virtual std::uint64_t ID() = 0;  // 0 while not known yet
  virtual core::Result<StringMap> Options() = 0;
  virtual core::Status SetCredentials(const StringMap& credentials) = 0;
  virtual core::Status SetupAgent(const Agent& agent) = 0;
  virtual std::string String() = 0;  // for log lines
};
using HostHandlePtr = std::shared_ptr<HostHandle>;

// What RegisterHost answers: a handle, an error, or both (a host already
// known comes with a usable handle and ErrAlreadyRegistered).
struct Registration {
  HostHandlePtr handle;
  std::optional<core::Error> error;
};

class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual std::vector<std::string> IgnoredBindings() = 0;
  virtual int MaxAvailableSlots() = 0;  // negative: unlimited
  virtual std::uint64_t OsHostID() = 0;
  virtual std::string OsHostName() = 0;
  virtual Registration RegisterHost(const Host& host) = 0;
};

// A driver's view of the registrar.
class DriverRegistrar : public Registrar {
 public:
  virtual std::string DriverName() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // One search; a driver that waits on anything (a probe, a remote API)
  // stops once `round` is over.
  virtual void Discover(const Round& round) = 0;
};

// A driver's options by short name; each becomes "drv-<driver>-<name>".
using DriverOpts = std::map<std::string, std::shared_ptr<tq::config::Option>>;
// Merges `other` into `into`; a name present in both is a programming error
// that ends the program ("duplicate driver option: <name>").
void AddDriverOpts(DriverOpts& into, const DriverOpts& other);

enum class DriverFilter {
  kUsed,  // a visible driver always (its agents stay known); a hidden one when enabled
  kAll,
};

class Registry {
 public:
  // `sys` lists the network interfaces for each round's log; `panicOut`
  // receives the report of a driver that panicked (standard error when
  // empty).
  explicit Registry(provider::sys::Table sys, std::function<void(std::string_view)> panicOut = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Once per driver, before the options are parsed; a second driver of the
  // same name is a programming error that ends the program. The returned
  // view forwards to the registrar installed later.
  std::shared_ptr<DriverRegistrar> RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver,
                                                  const std::vector<std::string>& agents, DriverOpts options,
                                                  bool hidden);
  // Installs the real registrar (the discovery service) once.
  void SetRegistrar(std::shared_ptr<Registrar> registrar);
  void DisableAllDrivers();
  // A name that matches no driver is ignored.
  void EnableDriver(const std::string& name);
  // Adds "use-drv-<name>" and the drivers' own options to `cfg`.
  void AddConfig(tq::config::Config& cfg);
  // One round: every enabled driver in turn, while slots are left and the
  // round is not over.
  void Discover(const Round& round);

  // Sorted.
  std::vector<std::string> DriverNames(DriverFilter filter) const;
  std::vector<std::string> AgentNames(DriverFilter filter) const;

 private:
  struct driverData;
  class driverRegistrar;
  class driverHostHandle;
  static bool passes(const driverData& d, DriverFilter filter);
  void logNetworkInfo();

  provider::sys::Table sys_;
  std::function<void(std::string_view)> panicOut_;
  std::map<std::string, std::unique_ptr<driverData>> drivers_;
  std::shared_ptr<Registrar> registrar_;
  bool registrarSet_ = false;
  bool firstRound_ = true;
};

}  // namespace tq::warden::discovery

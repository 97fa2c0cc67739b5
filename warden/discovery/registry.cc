/*
 * Keeps the discovery drivers by name and runs the enabled ones in turn during a round.
 * Registering a driver stores a record with its options and declared agents and returns a view.
 * Calls through the view go to the installed registrar, and the handles it returns are wrapped so
 * that undeclared agents are refused. The registrar has to be installed before a driver uses its
 * view. The configuration is bound to the enabled flags in the records, so parsing it directly
 * changes what the next round runs.
 */
#include "warden/discovery/registry.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "lib/robust/panic.h"

namespace tq::warden::discovery {

const core::Error ErrAlreadyRegistered = core::Error::Fixed("already registered");
const core::Error ErrAgentNotDefined = core::Error::Fixed("agent not defined");

core::Error TypeMismatch(const std::string& uuid, const std::string& knownType, const std::string& newType) {
  return core::Error(fmt::format("type mismatch for host {}; known as {}, referenced as {}", uuid, knownType, newType));
}

void AddDriverOpts(DriverOpts& into, const DriverOpts& other) {
  for (const auto& [name, option] : other) {
    // Tested before the assignment below, which would otherwise replace the earlier option
    // silently.
    if (into.contains(name)) log::Fatalf("duplicate driver option: {}", name);
    into[name] = option;
  }
}

// Views and handles refer to this record, and the configuration is bound to its enabled flag.
// Records are held by unique_ptr and are not removed while the registry lives, so their address is
// stable; views and handles must not be used after the registry is gone.
struct Registry::driverData {
  std::shared_ptr<Driver> driver;
  std::string name;
  bool enabled = true;
  bool hidden = false;
  DriverOpts options;
  std::set<std::string> agents;
  std::shared_ptr<Registrar> registrar;  // the current one, forwarded to by the driver's view
};

// Wraps a handle of the registrar: only the agents the driver declared are
// set up.
class Registry::driverHostHandle final : public HostHandle {
 public:
  driverHostHandle(HostHandlePtr inner, const driverData& d) : inner_(std::move(inner)), d_(d) {}
  std::uint64_t ID() override { return inner_->ID(); }
  core::Result<StringMap> Options() override { return inner_->Options(); }
  core::Status SetCredentials(const StringMap& credentials) override { return inner_->SetCredentials(credentials); }
  core::Status SetupAgent(const Agent& agent) override {
    // Checked before the inner handle is called, so the registrar does not see an undeclared
    // agent.
    if (!d_.agents.contains(agent.Name)) {
      log::Debugf("driver {} tried to register undefined agent {}", d_.name, agent.Name);
      return core::Fail(ErrAgentNotDefined);
    }
    return inner_->SetupAgent(agent);
  }
  std::string String() override { return inner_->String(); }

 private:
  HostHandlePtr inner_;
  const driverData& d_;
};

// The driver's view of the registrar: forwards to the one installed, names
// the driver, and wraps the handles it gets.
class Registry::driverRegistrar final : public DriverRegistrar {
 public:
  explicit driverRegistrar(const driverData& d) : d_(d) {}
  std::string DriverName() override { return d_.name; }
  std::vector<std::string> IgnoredBindings() override { return current().IgnoredBindings(); }
  int MaxAvailableSlots() override { return current().MaxAvailableSlots(); }
  std::uint64_t OsHostID() override { return current().OsHostID(); }
  std::string OsHostName() override { return current().OsHostName(); }
  Registration RegisterHost(const Host& host) override {
    Registration got = current().RegisterHost(host);
    // The test is on the handle and not on the error, because a known host comes with both. Its
    // handle still has to be wrapped and its error passed on.
    if (!got.handle) return got;
    return Registration{std::make_shared<driverHostHandle>(got.handle, d_), got.error};
  }

 private:
  // Looked up at each call, so a view handed out before the registrar was installed works
  // afterwards; use before that ends the program.
  Registrar& current() {
    if (!d_.registrar) log::Fatalf("driver {} used before a registrar was set", d_.name);
    return *d_.registrar;
  }
  const driverData& d_;
};

Registry::Registry(provider::sys::Table sys, std::function<void(std::string_view)> panicOut)
    : sys_(std::move(sys)), panicOut_(std::move(panicOut)) {
  if (!panicOut_) {
    panicOut_ = [](std::string_view text) {
      // write may take part of the text, so the rest is offered again; an error or a count of zero
      // drops what remains.
      while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
      }
    };
  }
}

// Defined here because destroying the map needs the complete record type, which the header only
// declares.
Registry::~Registry() = default;

std::shared_ptr<DriverRegistrar> Registry::RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver,
                                                          const std::vector<std::string>& agents, DriverOpts options,
                                                          bool hidden) {
  if (drivers_.contains(name)) log::Fatalf("duplicate driver definition for {}", name);
  auto d = std::make_unique<driverData>();
  d->driver = std::move(driver);
  d->name = name;
  // A hidden driver starts switched off and runs after an option or EnableDriver turns it on.
  d->enabled = !hidden;
  d->hidden = hidden;
  d->options = std::move(options);
  d->agents.insert(agents.begin(), agents.end());
  // Covers a driver registered after SetRegistrar; those registered earlier are updated there.
  // Until then this is null.
  d->registrar = registrar_;
  // The view can refer to the record before the move below: only the owning pointer moves, not the
  // record.
  auto view = std::make_shared<driverRegistrar>(*d);
  drivers_[name] = std::move(d);
  return view;
}

void Registry::SetRegistrar(std::shared_ptr<Registrar> registrar) {
  // A second registrar is refused once drivers exist; with none registered it still replaces the
  // first.
  if (registrarSet_ && !drivers_.empty()) log::Fatal("registrar already set");
  if (!registrar) log::Fatal("nil registrar provided");
  for (auto& [name, d] : drivers_) d->registrar = registrar;
  registrar_ = std::move(registrar);
  registrarSet_ = true;
}

void Registry::DisableAllDrivers() {
  for (auto& [name, d] : drivers_) d->enabled = false;
}

// Called after DisableAllDrivers, this leaves just the named drivers on. For a hidden driver it
// also makes its agents count as in use.
void Registry::EnableDriver(const std::string& name) {
  if (auto found = drivers_.find(name); found != drivers_.end()) found->second->enabled = true;
}

void Registry::AddConfig(tq::config::Config& cfg) {
  tq::config::Options options;
  for (auto& [name, d] : drivers_) {
    // Bound to the flag itself, so the value it has now acts as the default and parsing writes
    // into the record.
    options[fmt::format("use-drv-{}", name)] = tq::config::Option{
        fmt::format("Enable {} driver for automatic discovery", name), tq::config::Bind(d->enabled), d->hidden, false};
    for (const auto& [key, option] : d->options) {
      // Option "query-capture" of driver "mysql" becomes "drv-mysql-query-capture". A hidden
      // driver hides its options even if they are not marked hidden themselves.
      options[fmt::format("drv-{}-{}", name, key)] =
          tq::config::Option{option->Usage, option->VarPtr, d->hidden || option->Hidden, option->Sensitive};
    }
  }
  cfg.AddMultiple(options);
}

bool Registry::passes(const driverData& d, DriverFilter filter) {
  // A visible driver that is switched off still passes; a hidden one that is off passes for kAll
  // alone.
  return filter == DriverFilter::kAll || !d.hidden || d.enabled;
}

std::vector<std::string> Registry::DriverNames(DriverFilter filter) const {
  std::vector<std::string> names;
  for (const auto& [name, d] : drivers_) {
    if (passes(*d, filter)) names.push_back(name);
  }
  return names;  // the map keeps them sorted
}

std::vector<std::string> Registry::AgentNames(DriverFilter filter) const {
  // The set merges an agent declared by several drivers and gives the sorted order.
  std::set<std::string> agents;
  for (const auto& [name, d] : drivers_) {
    if (passes(*d, filter)) agents.insert(d->agents.begin(), d->agents.end());
  }
  return {agents.begin(), agents.end()};
}

void Registry::logNetworkInfo() {
  // An unset function is treated like a failed listing, so a round goes on without one.
  auto interfaces = sys_.NetInterfaces ? sys_.NetInterfaces() : core::Fail("no interface listing");
  if (!interfaces) {
    log::Warnf("cannot list network interfaces: {}", interfaces.error().Message());
  } else if (interfaces->empty()) {
    log::Warn("no network interfaces detected");
  }
  if (!firstRound_) return;
  // Cleared before the result is checked, so if the first listing fails, the full line is not
  // printed in a later round either. The warnings above can repeat in each round.
  firstRound_ = false;
  if (!interfaces) return;
  std::string line = "network interfaces:";
  for (const auto& i : *interfaces) {
    line += fmt::format(" <Iface: {} Flags: {} Addrs: {}>", i.name, i.flags, core::ListText(i.addrs));
  }
  log::Print(line);
}

void Registry::Discover(const Round& round) {
  log::Debug("triggering host discovery round");
  logNetworkInfo();
  for (auto& [name, d] : drivers_) {
    if (!d->enabled) continue;
    if (!round.Proceed()) break;
    // Asked again before each enabled driver, since an earlier one may have used the last slot.
    // Only zero stops the round: a negative count means no limit.
    if (registrar_ && registrar_->MaxAvailableSlots() == 0) {
      log::Debug("no extra slots; aborting discovery");
      break;
    }
    log::Debugf("starting discovery for {}", name);
    try {
      d->driver->Discover(round);
    } catch (...) {
      // The stack is where the panic was caught: C++ keeps no other.
      panicOut_(fmt::format("panic for {} driver:\n{}\n{}\n", name, robust::PanicText(std::current_exception()),
                            robust::StackTrace()));
      log::Warnf("discovery failed for {}", name);
    }
  }
  log::Debug("host discovery round finished");
}

}  // namespace tq::warden::discovery

#pragma once
// The discovery service: runs the discovery rounds on a schedule and is the
// registrar behind every driver. During a round the drivers hand it the
// hosts they found and the agents those need; it collects them into one
// batch, registers the batch with one API request at the round's end,
// remembers the hosts now known, and reports the outcome through the
// check-in task "RegisterHosts" and, on failure, a warning event.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/apiclient/client.h"
#include "lib/rt/threads.h"
#include "lib/tick/tickers.h"
#include "warden/checkin/checkin.h"
#include "warden/config/views.h"
#include "warden/discovery/registry.h"
#include "warden/event/event.h"
#include "warden/provider/ps/ps.h"
#include "warden/service/service.h"
#include "warden/status/status_file.h"

namespace tq::warden::discovery {

// The OS host the discovered hosts belong to.
struct OsHost {
  std::uint64_t id = 0;
  std::string name;
  std::string os, arch;  // the build target's names, sent with every discovered host
};

class DiscoverService final : public service::Service,
                              public Registrar,
                              public std::enable_shared_from_this<DiscoverService> {
 public:
  // Every reference must outlive the service. The drivers search
  // `processes` in every round.
  DiscoverService(OsHost host, config::DiscoveryConfig& cfg, Registry& registry, provider::ps::Table processes,
                  apiclient::HostsService& hosts, checkin::Checkin& checkins, event::Sender& events, core::Clock& clock,
                  tick::Seconds& seconds, rt::Threads& threads, status::Sink& status = status::NoStatus());

  // Installs itself as the registry's registrar and loads the hosts the
  // service knows. The first round runs as soon as the service starts, on
  // the service's own task: the caller (the supervisor, before its first
  // look at the agent list) does not wait for it.
  void Init() override;
  void Start() override;
  // A round in progress ends at its next step and registers nothing.
  void Stop() override;
  // From Suspend to Resume (the supervisor lists its agents meanwhile) no
  // round starts, and one in progress waits before its next step or its
  // registration. Neither waits for the round.
  void Suspend();
  void Resume();
  // One round: the drivers, within kRoundBudget, then the registration of
  // what they found.
  void Discover();

  std::vector<std::string> IgnoredBindings() override { return cfg_.IgnoreBindings(); }
  int MaxAvailableSlots() override;
  std::uint64_t OsHostID() override { return host_.id; }
  std::string OsHostName() override { return host_.name; }
  Registration RegisterHost(const Host& host) override;

 private:
  struct hostInfo {
    std::uint64_t id = 0;
    std::string type;
    StringMap options;
  };
  class hostHandle;

  tick::TickSource start(core::Notification quit);
  void loadRegisteredHosts();
  std::optional<hostInfo> lookUp(const std::string& uuid);
  void registerHosts();
  void failed(const std::string& text, bool withEvent);

  const OsHost host_;
  config::DiscoveryConfig& cfg_;
  Registry& registry_;
  const provider::ps::Table processes_;
  apiclient::HostsService& api_;
  checkin::Checkin& checkins_;
  event::Sender& events_;
  core::Clock& clock_;
  tick::Seconds& seconds_;
  status::Sink& statusSink_;
  std::unique_ptr<service::TsTimed> timed_;
  std::unique_ptr<tick::RandomTicker> ticker_;  // made once; a restarted service keeps its schedule
  std::atomic<bool> firstRoundDue_{false};
  const std::shared_ptr<RoundHold> hold_ = std::make_shared<RoundHold>();
  std::mutex stoppingMu_;
  core::Notification stopping_;  // fired by Stop, renewed by Start

  std::mutex roundMu_;  // held for a whole round
  std::map<std::string, hostInfo> hosts_;
  std::vector<apiclient::HostAgents> batch_;
};

}  // namespace tq::warden::discovery

/*
 * Finds hosts in timed rounds and registers them with the API. In a round the driver registry
 * calls back into RegisterHost, which queues an entry in batch_ and returns a handle through which
 * the driver adds credentials and agents; when the drivers are done, the whole batch goes out in
 * one request. hosts_ outlives the rounds and maps each known UUID to its id, type and options.
 * Init must come before Start, since it makes the service the registry's registrar, loads the
 * known hosts and arms the immediate first round.
 */
#include "warden/discovery/discovery_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"

namespace tq::warden::discovery {

// A host of the current batch. The entry is found by its position: drivers
// finish a host (credentials, agents) before registering the next, and the
// batch only grows during a round.
class DiscoverService::hostHandle final : public HostHandle {
 public:
  // Holding a position keeps the handle right when the batch grows and its entries move. It is
  // good only within its own round: once the batch is cleared, at() throws, or in a later round
  // reaches another host's entry.
  hostHandle(DiscoverService& svc, size_t entry, std::uint64_t id, std::string text)
      : svc_(svc), entry_(entry), id_(id), text_(std::move(text)) {}
  std::uint64_t ID() override { return id_; }
  std::string String() override { return text_; }
  core::Result<StringMap> Options() override { return svc_.batch_.at(entry_).Host.Options; }
  // Replaces the credentials of the entry as a whole; a second call does not merge with the first.
  core::Status SetCredentials(const StringMap& credentials) override {
    svc_.batch_.at(entry_).Host.Credentials = credentials;
    return core::Ok();
  }
  // Only queues the agent: the record joins the host's entry and reaches the API when the round's
  // batch is sent, so Ok here does not mean the agent is registered.
  core::Status SetupAgent(const Agent& a) override {
    log::Printf("setting up {} for host {}", a.Name, text_);
    apiclient::Agent record;
    record.Agent = a.Name;
    record.Version = svc_.cfg_.Version();
    if (a.Options.empty()) {
      log::Debugf("no options set for {} at {}", a.Name, text_);
    } else {
      log::Debugf("options for {} at host {}: {}", a.Name, text_, core::MapText(a.Options));
      record.Config = a.Options;
    }
    auto& agents = svc_.batch_.at(entry_).Agents;
    if (!agents) agents.emplace();
    agents->push_back(std::move(record));
    return core::Ok();
  }

 private:
  DiscoverService& svc_;
  const size_t entry_;
  const std::uint64_t id_;
  const std::string text_;
};

DiscoverService::DiscoverService(OsHost host, config::DiscoveryConfig& cfg, Registry& registry,
                                 provider::ps::Table processes, apiclient::HostsService& hosts,
                                 checkin::Checkin& checkins, event::Sender& events, core::Clock& clock,
                                 tick::Seconds& seconds, rt::Threads& threads, status::Sink& status)
    : host_(std::move(host)),
      cfg_(cfg),
      registry_(registry),
      processes_(std::move(processes)),
      api_(hosts),
      checkins_(checkins),
      events_(events),
      clock_(clock),
      seconds_(seconds),
      statusSink_(status) {
  // Three callbacks drive the service: one prepares the tick source, one reports the exit, and one
  // runs a round per tick.
  timed_ = std::make_unique<service::TsTimed>(
      threads, "discovery", [this](core::Notification quit) { return start(quit); },
      [this] {
        checkins_.Update("HostDiscovery", "Exited", "");
        log::Debug("host discovery service stopped");
      },
      [this](core::Ts) { Discover(); }, std::nullopt);
}

void DiscoverService::Init() {
  log::Debug("initializing host discovery service");
  // shared_from_this() needs the service to be owned by a shared_ptr already, which is why this
  // cannot move into the constructor.
  registry_.SetRegistrar(shared_from_this());
  log::Printf("running host discovery with interval={}", core::DurationText(cfg_.HostDiscoveryInterval()));
  loadRegisteredHosts();
  log::Printf("{} host(s) already registered", hosts_.size());
  firstRoundDue_ = true;
}

void DiscoverService::Start() {
  {
    std::lock_guard lock(stoppingMu_);
    // Stop leaves the notification fired. Without a fresh one, rounds after a restart would see
    // themselves as stopping and drop their hosts.
    if (stopping_.Fired()) stopping_ = core::Notification();
  }
  timed_->Start();
}

void DiscoverService::Stop() {
  {
    std::lock_guard lock(stoppingMu_);
    // Fired before the timer is stopped, so that a round in progress can see it and give up.
    stopping_.Fire();
  }
  timed_->Stop();
}

void DiscoverService::Suspend() {
  // The hold is passed to each Round, so it also reaches one that is already under way.
  hold_->Hold();
  timed_->Suspend();
}

void DiscoverService::Resume() {
  hold_->Release();
  timed_->Resume();
}

tick::TickSource DiscoverService::start(core::Notification quit) {
  // The exchange lets this immediate round run once per Init; a later Start without a new Init
  // goes straight to the ticks.
  if (firstRoundDue_.exchange(false)) Discover();
  log::Debug("starting host discovery service");
  checkins_.Update("HostDiscovery", "Started", "");
  // The ticker is kept across stops, so the wait for the interval boundary happens only until it
  // is first built. If quit fires during that wait (index 0), there is no tick source to return
  // and the next start waits again.
  if (!ticker_) {
    auto boundary = tick::ToBoundary(clock_, cfg_.HostDiscoveryInterval());
    if (core::WaitAny({&quit, &boundary}) == 0) return nullptr;
    // The interval is cut to whole seconds and raised to at least 1: 10 minutes gives 600, 500ms
    // gives 0 and then 1.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cfg_.HostDiscoveryInterval()).count();
    ticker_ = std::make_unique<tick::RandomTicker>(seconds_, clock_,
                                                   static_cast<core::Ts>(std::max<std::int64_t>(seconds, 1)),
                                                   std::vector<std::uint32_t>{static_cast<std::uint32_t>(host_.id)});
  }
  return ticker_->C();
}

void DiscoverService::Discover() {
  // Keeps rounds from overlapping, as they share batch_. stopping_ has its own lock, held just for
  // the copy, so Stop can fire it while a round is running.
  std::lock_guard lock(roundMu_);
  core::Notification stopping;
  {
    std::lock_guard stoppingLock(stoppingMu_);
    stopping = stopping_;
  }
  const Round round(clock_.After(kRoundBudget), stopping, hold_, processes_);
  batch_.clear();
  registry_.Discover(round);
  // Running out of time is no failure: the hosts already queued still go on to registration.
  if (round.OutOfTime()) {
    log::Warnf("host discovery round cut short after {}; what is left waits for the next round",
               core::DurationText(kRoundBudget));
  }
  // The hosts found so far are registered, once the supervisor has its
  // agent list; not when the service stops.
  if (!round.Unheld()) {
    log::Debug("host discovery stopping; the round's hosts are not registered");
    batch_.clear();
    return;
  }
  statusSink_.DiscoveryRound(batch_.size());
  registerHosts();
  batch_.clear();
}

// -1 stands for no limit. Otherwise it is what the current batch leaves free, never below zero:
// limit 5 with 3 queued gives 2, with 7 queued 0. Rediscovered hosts count too, since they are
// queued like new ones.
int DiscoverService::MaxAvailableSlots() {
  const std::int64_t limit = cfg_.HostDiscoveryLimit();
  if (limit < 0) return -1;
  return static_cast<int>(std::max<std::int64_t>(0, limit - static_cast<std::int64_t>(batch_.size())));
}

void DiscoverService::loadRegisteredHosts() {
  log::Debug("loading registered hosts from API");
  // Cleared before the request, so a failed listing leaves the map empty; lookUp then asks for
  // hosts one at a time as they are found.
  hosts_.clear();
  auto listed = api_.List({{{"parent", host_.id}}});
  if (!listed.ok()) {
    log::Warnf("error getting child hosts: {}", listed.result.error().Message());
    return;
  }
  if (listed.response && listed.response->StatusCode != 200) {
    log::Warnf("error getting child hosts: HTTP Status Code {}", listed.response->StatusCode);
    return;
  }
  for (const auto& h : *listed.result) hosts_[h.UUID] = hostInfo{h.ID, h.Type, {}};
}

// A host the service may know although this process has not seen it yet
// (registered by an earlier run, or deleted and found again).
std::optional<DiscoverService::hostInfo> DiscoverService::lookUp(const std::string& uuid) {
  if (auto known = hosts_.find(uuid); known != hosts_.end()) return known->second;
  auto listed = api_.List({{{"uuid", uuid}}});
  if (!listed.ok()) {
    log::Debugf("error retrieving host list: {}", listed.result.error().Message());
    return std::nullopt;
  }
  // No match means a new host; several matches are ambiguous and treated the same way.
  if (listed.result->size() != 1) return std::nullopt;
  const apiclient::Host& found = listed.result->front();
  if (found.UUID != uuid) {
    log::Warnf("unexpected result from API: asked for host {}, got {}", uuid, found.UUID);
    return std::nullopt;
  }
  // Remembered, so the next rediscovery needs no listing. Failed lookups are not stored and are
  // tried again.
  return hosts_[uuid] = hostInfo{found.ID, found.Type, {}};
}

// Queues the host and returns a handle with a status. A new host has no error; a known one comes
// with ErrAlreadyRegistered but still has a usable handle and is sent again; a type mismatch gives
// a null handle and queues nothing.
Registration DiscoverService::RegisterHost(const Host& h) {
  std::optional<hostInfo> known = lookUp(h.UUID);
  if (known && known->type != h.Type) return {nullptr, TypeMismatch(h.UUID, known->type, h.Type)};
  StringMap options = h.Options;
  if (known) {
    log::Debugf("rediscovered host {}", known->id);
    auto config = api_.GetConfig(known->id);
    if (config.ok()) {
      // For a known host the API's stored options replace those the driver found; if they cannot
      // be read, the driver's stay in use.
      options = *config.result;
      hosts_[h.UUID].options = options;
    } else {
      log::Warnf("error reading options for host {}: {}", known->id, config.result.error().Message());
    }
  } else {
    log::Debugf("registering {} with uuid {}", h.Type, h.UUID);
  }

  apiclient::HostAgents entry;
  entry.Host.UUID = h.UUID;
  // An orphan is sent without a parent (0) and with status 2, other hosts under this host's id
  // with status 0.
  entry.Host.Parent = h.Orphan ? 0 : host_.id;
  entry.Host.Name = h.Name;
  entry.Host.Type = h.Type;
  entry.Host.Description = h.Description;
  entry.Host.Status = h.Orphan ? 2 : 0;
  entry.Host.Os = host_.os;
  entry.Host.Arch = host_.arch;
  entry.Host.Options = options;
  entry.Host.Discovered = core::TsFromTime(clock_.Now());
  entry.Agents.emplace();  // an empty array, never null
  batch_.push_back(std::move(entry));

  const size_t index = batch_.size() - 1;
  if (known) {
    return {std::make_shared<hostHandle>(*this, index, known->id, std::to_string(known->id)), ErrAlreadyRegistered};
  }
  // A new host has no id until the API answers, so its handle reports 0 and uses the UUID as its
  // text.
  return {std::make_shared<hostHandle>(*this, index, 0, h.UUID), std::nullopt};
}

// The check-in is marked failed either way; without an event its event id is empty.
void DiscoverService::failed(const std::string& text, bool withEvent) {
  std::string eventID;
  if (withEvent) eventID = events_.Send(host_.id, "Host Registration", "warn", text);
  checkins_.Update("RegisterHosts", "Failed", eventID);
}

// Sends the batch and matches the answer to it by position: item i of the data and of the results
// belongs to batch_[i]. One host that fails makes the round count as failed, though the accepted
// ones are kept in hosts_.
void DiscoverService::registerHosts() {
  const size_t n = batch_.size();
  log::Printf("registering {} discovered host(s)", n);
  apiclient::HostAgentsRequest request;
  request.Parent = host_.id;
  request.Data = batch_;
  auto answer = api_.RegisterMultiple(request);
  if (!answer.ok()) {
    const std::string text = answer.result.error().Message();
    log::Warnf("error in host registration: {}", text);
    const bool serverSide = answer.response && answer.response->StatusCode >= 500 && answer.response->StatusCode <= 599;
    // Timeouts and 5xx answers mark the check-in failed without sending an event: a 503 sends
    // none, a 400 does.
    failed(text, !(text.find("timeout") != std::string::npos || serverSide));
    return;
  }
  const auto data = answer.result->Data.value_or(std::vector<apiclient::HostAgents>{});
  const auto results = answer.result->Results.value_or(std::vector<apiclient::Result>{});
  size_t count = n;
  if (data.size() != n || results.size() != n) {
    log::Warnf("registration of {} host(s) returned {} data and {} result item(s)", n, data.size(), results.size());
    // Only positions present in all three lists are compared. With 5 hosts sent, 5 data and 3
    // result items, 3 are checked and the other 2 count as failures below.
    count = std::min({n, data.size(), results.size()});
  }
  size_t successes = 0;
  for (size_t i = 0; i < count; ++i) {
    const apiclient::Host& q = batch_[i].Host;
    const apiclient::Host& d = data[i].Host;
    const apiclient::Result& r = results[i];
    if (r.StatusCode != 200) {
      const std::string message =
          r.Description.empty() ? fmt::format("HTTP Status Code: {}", r.StatusCode) : r.Description;
      log::Warnf("error registering host {}: {}", q.UUID, message);
      continue;
    }
    // Guards the pairing by position: an answer for another host would otherwise store its id
    // under this UUID.
    if (d.UUID != q.UUID || d.Type != q.Type) {
      log::Warnf("attempt to register {} host {} returned {} host {} (index {})", q.Type, q.UUID, d.Type, d.UUID, i);
      continue;
    }
    // A known host keeps its cached entry, including the options read in RegisterHost.
    if (hosts_.contains(q.UUID)) {
      log::Printf("host {} already known with id {}", q.UUID, d.ID);
    } else {
      hosts_[q.UUID] = hostInfo{d.ID, q.Type, {}};
      log::Printf("host {} registered successfully with id {}", q.UUID, d.ID);
    }
    ++successes;
  }
  if (successes < n) {
    const std::string text = fmt::format("registration failed for {} out of {} host(s)", n - successes, n);
    log::Warn(text);
    failed(text, true);
    return;
  }
  log::Printf("registration successful for {} host(s)", n);
  checkins_.Update("RegisterHosts", "OK", "");
}

}  // namespace tq::warden::discovery

#include "warden/supervisor/supervisor.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib/core/channel.h"
#include "lib/core/text.h"
#include "lib/log/log.h"
#include "lib/robust/panic.h"
#include "lib/tick/polytick.h"
#include "warden/supervisor/api_config.h"
#include "warden/supervisor/update.h"

namespace tq::warden::supervisor {

const core::Error ErrUnknownInstance = core::Error::Fixed("unknown instance");

Constructors DefaultConstructors(config::SupervisorConfig& cfg, const SupervisorTables& tables, event::Sender& events,
                                 status::Sink& status) {
  auto procs = std::make_shared<Processes>(tables.ps, tables.sys.Clock());
  auto locks = std::make_shared<ProgramLocks>();
  Constructors c;
  c.NewInstance = [&cfg, &events, &status, tables](std::string name, std::uint64_t host, ProgramPtr prg,
                                                   ProcessPtr initial) {
    return supervisor::NewInstance(std::move(name), host, std::move(prg), std::move(initial), cfg,
                                   InstanceTables{tables.file, tables.env, tables.ps, tables.sys}, events, status);
  };
  c.NewProgram = [&cfg, tables, procs, locks](std::string name, const checksum::HashFactory& hashes) {
    return supervisor::NewProgram(std::move(name), hashes, cfg, ProgramTables{tables.file, tables.sys}, *procs, *locks);
  };
  c.FindProcess = [procs](int pid, core::Duration poll) { return procs->FindProcess(pid, poll); };
  c.FindProcsByName = [procs](int kind, const std::vector<std::string>& names) {
    return procs->FindProcsByName(kind, names);
  };
  return c;
}

namespace {

// A failed self-update check. `updateRequired`: a new executable was
// involved, so the rest of the cycle must wait for the next one.
struct superConfigError {
  std::string message;
  std::optional<core::Error> err;
  bool updateRequired = false;
  std::string Text() const {
    if (!err) return message;
    return message.empty() ? err->Message() : message + ": " + err->Message();
  }
};

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

class supervisorImpl final : public Supervisor, public std::enable_shared_from_this<supervisorImpl> {
 public:
  supervisorImpl(Options options, config::SupervisorConfig& cfg, apiclient::AgentsService& api, SupervisorTables tables,
                 Constructors make)
      : opts_(std::move(options)), cfg_(cfg), api_(api), t_(std::move(tables)), make_(std::move(make)) {
    hashes_ = checksum::ByKind(opts_.checksum);
    if (hashes_ == nullptr) log::Fatal("application error: unknown checksum type");
    agents_ = opts_.osAgents;
    agents_.insert(agents_.end(), opts_.otherAgents.begin(), opts_.otherAgents.end());
    osAgents_.insert(cfg_.AppName());
    osAgents_.insert(opts_.osAgents.begin(), opts_.osAgents.end());
    done_.Fire();
  }

  core::Result<std::shared_ptr<InstanceSafe>> GetInstance(std::uint64_t host, const std::string& agent) override {
    std::lock_guard lock(instancesMu_);
    auto found = instances_.find({agent, host});
    if (found == instances_.end()) return core::Fail(ErrUnknownInstance);
    return std::shared_ptr<InstanceSafe>(found->second);
  }
  std::uint64_t HostID() const override { return opts_.hostID; }
  bool IsOsAgent(const std::string& name) const override { return osAgents_.count(name) > 0; }

  core::Status Start() override {
    if (auto started = begin(); !started || !*started)
      return started ? core::Ok() : core::Status(core::Fail(started.error()));
    // Outside the status lock: a service may take long to start (its first
    // API call), and a stop asked meanwhile must not wait for it.
    if (opts_.services) {
      opts_.services->Init();
      opts_.services->Start();
    }
    // Detached: they hold the supervisor, which must not be destroyed (and
    // joined) from its own thread.
    core::Notification done;
    {
      std::lock_guard status(statusMu_);
      done = done_;
    }
    std::thread([self = shared_from_this()] { self->mainLoop(); }).detach();
    std::thread([self = shared_from_this(), done] { self->watchdog(done); }).detach();
    return core::Ok();
  }

  // The state of a new run; false when already running.
  core::Result<bool> begin() {
    std::lock_guard status(statusMu_);
    if (running_) return false;
    auto own = make_.FindProcess(t_.ps.Getpid(), core::Duration::zero());
    if (!own) return core::Fail(fmt::format("unable to get supervisor process: {}", own.error().Message()));
    proc_ = *own;
    std::vector<std::string> names{cfg_.AppName()};
    names.insert(names.end(), agents_.begin(), agents_.end());
    CleanupDownloadDir(cfg_, names, t_.file);
    prg_ = make_.NewProgram(cfg_.AppName(), *hashes_);
    {
      std::lock_guard lock(instancesMu_);
      instances_.clear();
    }
    programs_.clear();
    running_ = true;
    stopping_ = false;
    done_ = core::Notification();
    stopInfo_.reset();
    stopCh_ = std::make_shared<core::Channel<bool>>(1);
    return true;
  }

  void Stop(bool instances, std::string reason) override {
    std::lock_guard status(statusMu_);
    if (!running_ || stopping_) return;
    (void)stopCh_->TrySend(instances);
    stopping_ = true;
    stopInfo_ = StopReport{instances, std::move(reason), std::nullopt};
  }

  StopReport Wait() override {
    core::Notification done;
    {
      std::lock_guard status(statusMu_);
      done = done_;
    }
    done.Wait();
    std::lock_guard status(statusMu_);
    return stopInfo_.value_or(StopReport{});
  }

 private:
  core::Duration pollInterval() const { return cfg_.ConfigPollInterval().second; }
  static int periodOf(core::Duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }

  void mainLoop() {
    const core::Duration configured = cfg_.ConfigPollInterval().first;
    core::Duration effective = pollInterval();
    log::Printf("supervisor started; default config poll interval={}", core::DurationText(configured));
    // On whole seconds, as every other ticker of the program: the first poll
    // comes on the next whole second, not one second from now. Ended (its
    // task joined) before the supervisor counts as stopped.
    auto base = std::make_unique<tick::PolyTicker>(t_.sys.Clock(), std::chrono::seconds(1), std::chrono::seconds(0));
    auto poll = base->Subscribe("ConfigPoll");
    poll->SetPeriod(periodOf(effective), -1);
    auto ticks = poll->C();
    bool stopAgents = false;
    try {
      ConfigQueue cycle;
      while (true) {
        size_t ready =
            cycle ? core::WaitAny({stopCh_.get(), cycle.get()}) : core::WaitAny({stopCh_.get(), ticks.get()});
        if (ready == 0) {
          stopAgents = stopCh_->TryRecv().value_or(false);
          break;
        }
        if (!cycle) {
          if (ticks->TryRecv()) {
            progressed(true);
            cycle = startCycle();
          }
          continue;
        }
        auto delivered = cycle->TryRecv();
        if (!delivered) continue;
        ConfigQueue next = *delivered ? (**delivered).run() : nullptr;
        progressed(true);
        if (next) {
          cycle = next;
          continue;
        }
        cycle = nullptr;
        progressed(false);
        // The cycle is over: the next poll one full period from now.
        (void)ticks->TryRecv();
        const core::Duration now = pollInterval();
        poll->SetPeriod(periodOf(now), 0);
        if (now != effective) {
          log::Printf("config poll interval changed from {}{} to {}{}", core::DurationText(effective),
                      effective == configured ? "[default]" : "", core::DurationText(now),
                      now == configured ? "[default]" : "");
          effective = now;
        }
      }
      shutDown(stopAgents);
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown exception");
    }
    poll->Unsubscribe();
    base->Stop();
    base.reset();
    {
      std::lock_guard status(statusMu_);
      running_ = false;
      stopping_ = false;
    }
    log::Print("supervisor stopped");
    core::Notification done;
    {
      std::lock_guard status(statusMu_);
      done = done_;
    }
    done.Fire();
  }

  // The main loop ended on a failure nobody expected: said in the log and in
  // the report, so that the program ends as the failure it is.
  void failed(const std::string& what) {
    log::Warnf("supervisor main loop failed: {}", what);
    std::lock_guard status(statusMu_);
    StopReport report = stopInfo_.value_or(StopReport{});
    report.failure = "supervisor main loop failed: " + what;
    stopInfo_ = std::move(report);
  }

  // The main loop completed a step; `inCycle`: a cycle goes on.
  void progressed(bool inCycle) {
    lastStep_ = t_.sys.Now().time_since_epoch().count();
    inCycle_ = inCycle;
  }

  core::Duration stallLimit() const {
    if (opts_.stallLimit > core::Duration::zero()) return opts_.stallLimit;
    const core::Duration interval = pollInterval();
    if (interval < std::chrono::seconds(1)) return core::Duration::zero();  // polling is off
    return std::max<core::Duration>(kStallPolls * interval, kStallFloor);
  }

  // Watches the main loop until `done` fires: a cycle that completes no
  // step within the stall limit means the loop is wedged. Waiting for the
  // next tick is no stall.
  void watchdog(core::Notification done) {
    while (true) {
      const core::Duration limit = stallLimit();
      const core::Duration look = limit > core::Duration::zero()
                                      ? std::max<core::Duration>(limit / 4, std::chrono::seconds(1))
                                      : std::chrono::minutes(1);
      core::Notification timer = t_.sys.After(look);
      if (core::WaitAny({&done, &timer}) == 0) return;
      if (limit <= core::Duration::zero() || !inCycle_) continue;
      const core::Duration since = t_.sys.Now().time_since_epoch() - core::Duration(lastStep_.load());
      if (since >= limit) restartAfterStall(since);
    }
  }

  // Hands over to a new copy of the running executable (the agents keep
  // running and are adopted); on failure, waits another stall limit.
  void restartAfterStall(core::Duration since) {
    log::Warnf("supervisor main loop made no progress for {}; restarting", core::DurationText(since));
    log::Warnf("threads:\n{}", robust::AllThreadStacks());
    auto path = t_.file.Realpath("/proc/self/exe");
    auto hash = checksum::SHA256().NewHash();
    auto digest = proc_->Sum(*hash);
    core::Status handedOver = core::Fail("no restart operation");
    if (!path) {
      handedOver = core::Fail(path.error());
    } else if (!digest) {
      handedOver = core::Fail(digest.error());
    } else if (opts_.restart) {
      handedOver =
          opts_.restart(*path, digest::Hex(*digest), cfg_.Version(), cfg_.ForbidRestarts(), cfg_.HealthCheck());
    }
    log::Warnf("restart after the stall failed: {}", handedOver ? "it came back" : handedOver.error().Message());
    lastStep_ = t_.sys.Now().time_since_epoch().count();
  }

  void shutDown(bool stopAgents) {
    if (stopAgents) {
      std::vector<core::Notification> gone;
      std::vector<InstanceID> keys;
      {
        std::lock_guard lock(instancesMu_);
        for (const auto& [key, inst] : instances_) keys.push_back(key);
      }
      for (const auto& key : keys) {
        if (auto inst = removeInstance(key)) {
          if (auto death = inst->Kill()) gone.push_back(*death);
        }
      }
      for (const auto& g : gone) g.Wait();
    }
    if (opts_.services) opts_.services->Stop();
  }

  // Fetches and checks the agent list in a task of its own; the cycle's
  // next step arrives on the returned queue.
  ConfigQueue startCycle() {
    auto next = std::make_shared<ConfigQueue::element_type>(1);
    std::thread([self = shared_from_this(), next] {
      auto got = self->readAPIConfig();
      if (!got) {
        (void)next->Send(std::nullopt);
        return;
      }
      (void)next->Send(ConfigTask{[self, c = std::move(*got)] { return self->checkConfig(c); }});
    }).detach();
    return next;
  }

  std::optional<APIConfig> readAPIConfig() {
    log::Debug("polling config from API");
    if (opts_.beforeList) opts_.beforeList();
    auto answer = api_.List(opts_.hostID, cfg_.BinSet());
    if (opts_.afterList) opts_.afterList();
    if (!answer.ok()) {
      if (apiclient::IsUnauthorized(answer.response)) {
        log::Print("access unauthorized; stopping service");
        Stop(true, "unauthorized");
        return std::nullopt;
      }
      log::Warnf("can't get agent list from the API: {}", answer.result.error().Message());
      return std::nullopt;
    }
    cfg_.SetConfigPollIntervalHold(std::chrono::seconds(answer.result->Expires));
    const auto records = answer.result->Data.value_or(std::vector<apiclient::Agent>{});
    std::lock_guard lock(lastSeenMu_);
    return LoadAgentList(records, opts_.hostID, cfg_.AppName(), agents_, lastSeen_, core::TsFromTime(t_.sys.Now()));
  }

  void doCommand(std::uint64_t host, const std::string& agent) {
    if (opts_.onCommand) opts_.onCommand(host, agent);
  }

  std::vector<std::pair<InstanceID, std::shared_ptr<Instance>>> instanceList() {
    std::lock_guard lock(instancesMu_);
    return {instances_.begin(), instances_.end()};
  }

  ConfigQueue checkConfig(const APIConfig& c) {
    log::Print("checking current config");
    if (!c.runningSuper && c.config.instances.empty()) {
      log::Warn("empty config received");
      doCommand(opts_.hostID, cfg_.AppName());
      return nullptr;
    }
    if (c.config.super) {
      auto err = checkSuperConfig(*c.config.super, c.restartSuper);
      if (err) log::Warn(err->Text());
      if (c.commandSuper) doCommand(opts_.hostID, cfg_.AppName());
      if (err && err->updateRequired) {
        log::Warn("aborting config check");
        return nullptr;
      }
    }
    if (c.partial) {
      log::Print("skipping other agents due to config errors");
      return nullptr;
    }

    std::vector<core::Notification> stops = lookupUnmanaged();
    for (const auto& [key, inst] : instanceList()) {
      if (c.config.instances.count(key) > 0) continue;
      log::Printf("removing instance {}({})", key.agent, key.host);
      if (auto removed = removeInstance(key)) {
        if (auto death = removed->Kill()) stops.push_back(*death);
      }
    }
    std::set<InstanceID> restarts(c.restarts.begin(), c.restarts.end());
    for (const auto& key : c.config.instances) {
      if (hasInstance(key)) continue;
      log::Printf("creating new instance {}({})", key.agent, key.host);
      addInstance(key, nullptr);
      restarts.erase(key);
    }

    UpdateOptions update;
    update.start = [stops] {
      for (const auto& s : stops) s.Wait();
    };
    update.complete = [self = shared_from_this(), restarts,
                       commands = c.commands](const std::vector<InstanceID>& updated) mutable {
      self->complete(restarts, updated, commands);
    };
    update.programs = c.config.programs;
    return StartUpdate(std::move(update), programs_);
  }

  void complete(std::set<InstanceID>& restarts, const std::vector<InstanceID>& updated,
                const std::vector<InstanceID>& commands) {
    for (const auto& [key, inst] : instanceList()) inst->Manage();
    for (const auto& key : updated) restarts.erase(key);
    for (const auto& key : restarts) {
      if (auto inst = findInstance(key)) inst->Restart();
    }
    for (const auto& key : commands) doCommand(key.host, key.agent);
  }

  std::optional<superConfigError> checkSuperConfig(const ReleaseSpec& want, bool apiRestart) {
    std::vector<std::string> reasons;
    if (apiRestart) reasons.push_back("api");
    const std::string runningVersion = cfg_.Version();
    const std::string runningPath = prg_->CDNPath();
    auto hash = checksum::SHA256().NewHash();
    auto digest = proc_->Sum(*hash);
    std::string runningSum;
    bool matches = false;
    if (!digest) {
      reasons.push_back(fmt::format("hashError({})", digest.error().Message()));
      matches = runningVersion == want.version;
      if (!matches) reasons.push_back(fmt::format("version([{}] -> {}[{}])", runningVersion, want.sum, want.version));
    } else {
      runningSum = digest::Hex(*digest);
      matches = runningSum == want.sum;
      if (!matches) {
        reasons.push_back(fmt::format("hash({}[{}] -> {}[{}])", runningSum, runningVersion, want.sum, want.version));
      }
    }
    const bool upToDate = matches || cfg_.NoUpgrades();

    if (heldSelf_ && heldSelf_->sum != want.sum) heldSelf_.reset();
    if (!upToDate && heldSelf_ && t_.sys.Now() <= heldSelf_->until && !apiRestart) {
      log::Debugf("self-update to {} ({}) held back", want.version, want.sum);
      return std::nullopt;
    }
    // Called once a new release of ours failed: the next try waits.
    auto holdBack = [&] {
      const core::Duration first = pollInterval(), ceiling = std::chrono::hours(1);
      const core::Duration step = heldSelf_ ? std::min(heldSelf_->step * 2, ceiling) : std::min(first, ceiling);
      heldSelf_ = HeldBack{want.sum, step, t_.sys.Now() + step};
      log::Warnf("self-update to {} ({}) failed: not tried again for {}", want.version, want.sum,
                 core::DurationText(step));
    };

    bool restart = apiRestart;
    if (!upToDate) {
      auto installed = prg_->SetRelease(want.version, want.sum, want.cdnPath, nullptr);
      if (!installed) {
        holdBack();
        return superConfigError{"update failed", installed.error(), true};
      }
      restart = true;
    }
    if (!restart) {
      if (prg_->CDNPath().empty() && !want.cdnPath.empty()) prg_->FixCDNPath(want.cdnPath);
      return std::nullopt;
    }

    log::Printf("supervisor restart required: {}", core::Join(reasons, ", "));
    if (opts_.services) opts_.services->Stop();
    for (const auto& [key, inst] : instanceList()) inst->Unmanage();
    core::Status handedOver = opts_.restart ? opts_.restart(prg_->FilePath(), want.sum, want.version,
                                                            cfg_.ForbidRestarts(), cfg_.HealthCheck())
                                            : core::Status(core::Fail("no restart operation"));
    // Back here: the handover failed. Everything goes on as before.
    for (const auto& [key, inst] : instanceList()) inst->Manage();
    if (opts_.services) opts_.services->Start();
    if (digest) {
      if (auto reverted = prg_->SetRelease(runningVersion, runningSum, runningPath, nullptr); !reverted) {
        log::Warnf("failed to revert supervisor binary: {}", reverted.error().Message());
      }
    } else {
      log::Warn("unable to revert supervisor binary");
    }
    std::optional<core::Error> cause;
    if (!handedOver) cause = handedOver.error();
    if (!upToDate) holdBack();
    return superConfigError{"restart failed", cause, !upToDate};
  }

  std::vector<core::Notification> lookupUnmanaged() {
    log::Print("looking for unmanaged processes");
    const std::string dir = t_.file.Realpath(cfg_.AgentInstallDir()).value_or(cfg_.AgentInstallDir());
    std::vector<std::string> paths;
    for (const auto& name : agents_) paths.push_back(joinPath(dir, name));
    std::vector<core::Notification> stops;
    auto hash = hashes_->NewHash();
    for (const auto& p : make_.FindProcsByName(provider::ps::kMatchFullPath | provider::ps::kMatchFallback, paths)) {
      const std::string base = p->BaseName();
      auto host = HostIDArgument(p->Args());
      if (!host) {
        log::Debugf("skipping {} with pid {}", base, p->Pid());
        continue;
      }
      if (hasInstance({base, *host})) continue;
      hash->Reset();
      auto digest = p->Sum(*hash);
      if (!digest) {
        log::Warnf("unable to check pid {} ({}); terminating", p->Pid(), base);
        log::Debugf("checksum attempt returned: {}", digest.error().Message());
        stops.push_back(p->Kill());
        continue;
      }
      log::Printf("found {} pid {} ({})", base, p->Pid(), digest::Hex(*digest));
      addInstance({base, *host}, p);
    }
    return stops;
  }

  bool hasInstance(const InstanceID& key) { return findInstance(key) != nullptr; }

  std::shared_ptr<Instance> findInstance(const InstanceID& key) {
    std::lock_guard lock(instancesMu_);
    auto found = instances_.find(key);
    return found == instances_.end() ? nullptr : found->second;
  }

  void addInstance(const InstanceID& key, ProcessPtr proc) {
    ProgramPtr& prg = programs_[key.agent];
    if (!prg) prg = make_.NewProgram(key.agent, *hashes_);
    auto inst = make_.NewInstance(key.agent, key.host, prg, std::move(proc));
    prg->AddSubscriber(inst);
    std::lock_guard lock(instancesMu_);
    instances_[key] = inst;
  }

  std::shared_ptr<Instance> removeInstance(const InstanceID& key) {
    std::shared_ptr<Instance> inst;
    {
      std::lock_guard lock(instancesMu_);
      auto found = instances_.find(key);
      if (found == instances_.end()) return nullptr;
      inst = found->second;
      instances_.erase(found);
    }
    if (auto prg = programs_.find(key.agent); prg != programs_.end()) {
      prg->second->RemoveSubscriber(inst);
      if (prg->second->SubscriberCount() == 0) programs_.erase(prg);
    }
    return inst;
  }

  const Options opts_;
  config::SupervisorConfig& cfg_;
  apiclient::AgentsService& api_;
  const SupervisorTables t_;
  const Constructors make_;
  const checksum::HashFactory* hashes_ = nullptr;
  std::vector<std::string> agents_;
  std::set<std::string> osAgents_;

  // Owned by the main loop (and by Start before the loop runs).
  ProcessPtr proc_;
  ProgramPtr prg_;
  // A release of this program that failed to install or to take over, held
  // back until `until`: a cycle that tried it again at once would stop the
  // services, wait out the handover and abort, on every poll, and a copy
  // just started would never get to adopt its agents. The hold doubles
  // from one poll interval to an hour while the API names the same
  // checksum; another checksum is tried at once.
  struct HeldBack {
    std::string sum;
    core::Duration step{};
    core::TimePoint until{};
  };
  std::optional<HeldBack> heldSelf_;
  std::map<std::string, ProgramPtr> programs_;
  // Changed by the main loop, read by command handlers.
  std::mutex instancesMu_;
  std::map<InstanceID, std::shared_ptr<Instance>> instances_;

  // When the main loop last completed a step, and whether a cycle goes on.
  std::atomic<core::Duration::rep> lastStep_{0};
  std::atomic<bool> inCycle_{false};

  std::mutex lastSeenMu_;
  LastSeenWatch lastSeen_;

  std::mutex statusMu_;
  bool running_ = false, stopping_ = false;
  std::optional<StopReport> stopInfo_;
  std::shared_ptr<core::Channel<bool>> stopCh_ = std::make_shared<core::Channel<bool>>(1);
  core::Notification done_;
};

}  // namespace

SupervisorPtr NewSupervisor(Options options, config::SupervisorConfig& cfg, apiclient::AgentsService& agents,
                            SupervisorTables tables, Constructors make) {
  return std::make_shared<supervisorImpl>(std::move(options), cfg, agents, std::move(tables), std::move(make));
}

}  // namespace tq::warden::supervisor

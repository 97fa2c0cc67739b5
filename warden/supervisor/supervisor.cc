#include "warden/supervisor/supervisor.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "lib/robust/panic.h"
#include "warden/supervisor/api_config.h"
#include "warden/supervisor/update.h"

namespace tq::warden::supervisor {

const core::Error ErrUnknownInstance = core::Error::Fixed("unknown instance");

const char* PhaseName(CyclePhase phase) {
  switch (phase) {
    case CyclePhase::kIdle: return "Idle";
    case CyclePhase::kListing: return "Listing";
    case CyclePhase::kCheckingSelf: return "CheckingSelf";
    case CyclePhase::kHandingOver: return "HandingOver";
    case CyclePhase::kAdopting: return "Adopting";
    case CyclePhase::kStoppingAgents: return "StoppingAgents";
    case CyclePhase::kUpdating: return "Updating";
    case CyclePhase::kShuttingDown: return "ShuttingDown";
    case CyclePhase::kStopped: return "Stopped";
  }
  return "?";
}

Constructors DefaultConstructors(config::SupervisorConfig& cfg, const SupervisorTables& tables, event::Sender& events,
                                 status::Sink& status, SupervisorRuntime runtime) {
  // Shared by everything made here, and gone with the last of it.
  struct shared {
    shared(const SupervisorTables& t, rt::Loop& loop) : procs(t.ps, loop), initLogs(loop) {}
    Processes procs;
    ProgramLocks locks;
    InitLogs initLogs;
  };
  auto s = std::make_shared<shared>(tables, runtime.loop);
  Constructors c;
  c.NewInstance = [&cfg, &events, &status, tables, runtime, s](std::string name, std::uint64_t host, ProgramPtr prg,
                                                               ProcessPtr initial) {
    return supervisor::NewInstance(std::move(name), host, std::move(prg), std::move(initial), cfg,
                                   InstanceTables{tables.file, tables.env, tables.ps, tables.sys}, events, status,
                                   InstanceRuntime{runtime.loop, runtime.workers});
  };
  c.NewProgram = [&cfg, tables, s](std::string name, const checksum::HashFactory& hashes) {
    return supervisor::NewProgram(std::move(name), hashes, cfg, ProgramTables{tables.file, tables.sys},
                                  ProgramRuntime{s->procs, s->locks, s->initLogs});
  };
  c.FindProcess = [s](int pid) { return s->procs.FindProcess(pid); };
  c.FindProcsByName = [s](int kind, const std::vector<std::string>& names) {
    return s->procs.FindProcsByName(kind, names);
  };
  return c;
}

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// What the adoption job found of one agent process of an earlier copy.
struct foundAgent {
  InstanceID key;
  ProcessPtr proc;
  std::optional<std::string> sum;  // none: it could not be digested
  std::string sumError;
};

// What the self check learnt.
struct selfCheck {
  std::optional<std::string> runningSum;  // none: our own executable could not be digested
  std::string digestError;
  bool upToDate = false;
  bool heldBack = false;                        // a release that failed lately, not tried again yet
  std::optional<core::Result<bool>> installed;  // the new release's installation, when tried
};

// What a cycle's one job learnt, for the loop to act on.
struct cycleFacts {
  apiclient::Answer<apiclient::AgentList> answer;
  std::optional<std::string> runningSum;  // none: our own executable could not be digested
  std::string digestError;
  std::vector<foundAgent> unmanaged;  // agents no instance held when the cycle began
};

class supervisorImpl final : public Supervisor, public std::enable_shared_from_this<supervisorImpl> {
 public:
  supervisorImpl(Options options, config::SupervisorConfig& cfg, apiclient::AgentsService& api, SupervisorTables tables,
                 Constructors make, SupervisorRuntime runtime)
      : opts_(std::move(options)),
        cfg_(cfg),
        api_(api),
        t_(std::move(tables)),
        make_(std::move(make)),
        loop_(runtime.loop),
        workers_(runtime.workers),
        releases_(opts_.releases != nullptr ? *opts_.releases : NoReleaseReport()),
        backoff_(t_.sys.Clock(), opts_.jitter ? opts_.jitter : RandomFraction()) {
    hashes_ = checksum::ByKind(opts_.checksum);
    if (hashes_ == nullptr) log::Fatal("application error: unknown checksum type");
    agents_ = opts_.osAgents;
    agents_.insert(agents_.end(), opts_.otherAgents.begin(), opts_.otherAgents.end());
    osAgents_.insert(cfg_.AppName());
    osAgents_.insert(opts_.osAgents.begin(), opts_.osAgents.end());
    done_.Fire();
  }

  // --- any thread ---

  core::Result<std::shared_ptr<InstanceSafe>> GetInstance(std::uint64_t host, const std::string& agent) override {
    std::lock_guard lock(viewsMu_);
    auto found = views_.find({agent, host});
    if (found == views_.end()) return core::Fail(ErrUnknownInstance);
    return found->second;
  }
  std::uint64_t HostID() const override { return opts_.hostID; }
  bool IsOsAgent(const std::string& name) const override { return osAgents_.count(name) > 0; }

  core::Status Start() override {
    {
      std::lock_guard status(statusMu_);
      if (running_) return core::Ok();
      auto own = make_.FindProcess(t_.ps.Getpid());
      if (!own) return core::Fail(fmt::format("unable to get supervisor process: {}", own.error().Message()));
      proc_ = *own;
      std::vector<std::string> names{cfg_.AppName()};
      names.insert(names.end(), agents_.begin(), agents_.end());
      CleanupDownloadDir(cfg_, names, opts_.keepDownloads, t_.file);
      prg_ = make_.NewProgram(cfg_.AppName(), *hashes_);
      running_ = true;
      stopping_ = false;
      done_ = core::Notification();
      stopInfo_.reset();
    }
    // Outside the status lock: a service may take long to start (its first
    // API call), and a stop asked meanwhile must not wait for it.
    if (opts_.services) {
      opts_.services->Init();
      opts_.services->Start();
    }
    loop_.Post([self = shared_from_this()] { self->begin(); });
    return core::Ok();
  }

  void Stop(bool serviceStop, std::string reason) override {
    std::lock_guard status(statusMu_);
    if (!running_ || stopping_) return;
    stopping_ = true;
    stopInfo_ = StopReport{serviceStop, std::move(reason), std::nullopt};
    loop_.Post([self = shared_from_this(), serviceStop] { self->shutDown(serviceStop); });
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

  void Failed(const std::string& what) override {
    log::Warnf("supervisor main loop failed: {}", what);
    core::Notification done;
    {
      std::lock_guard status(statusMu_);
      StopReport report = stopInfo_.value_or(StopReport{});
      report.failure = "supervisor main loop failed: " + what;
      stopInfo_ = std::move(report);
      running_ = false;
      stopping_ = false;
      done = done_;
    }
    done.Fire();
  }

  // --- the loop's thread ---

  CyclePhase Phase() const override { return phase_; }
  std::map<InstanceID, std::shared_ptr<Instance>> Instances() const override { return instances_; }

 private:
  core::Duration pollInterval() const { return cfg_.ConfigPollInterval().second; }
  static int periodOf(core::Duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }

  // Every change of phase goes through here; a phase that lasts past the
  // stall limit is a wedged supervisor.
  void enter(CyclePhase next) {
    if (next != phase_) log::Debugf("supervisor: {} -> {}", PhaseName(phase_), PhaseName(next));
    phase_ = next;
    stall_.Cancel();
    if (next == CyclePhase::kIdle || next == CyclePhase::kStopped || next == CyclePhase::kShuttingDown) return;
    const core::Duration limit = stallLimit();
    if (limit <= core::Duration::zero()) return;
    stall_ = loop_.After(limit, [this, limit] { restartAfterStall(limit); });
  }

  // A job's result for the cycle it was begun in; a stop or a later cycle
  // makes it stale.
  template <class F>
  auto inCycle(F fn) {
    return [weak = weak_from_this(), cycle = cycle_, fn = std::move(fn)](auto&&... args) mutable {
      auto self = weak.lock();
      if (!self || self->cycle_ != cycle || self->phase_ == CyclePhase::kShuttingDown ||
          self->phase_ == CyclePhase::kStopped)
        return;
      fn(*self, std::forward<decltype(args)>(args)...);
    };
  }

  // Hands `job` to the workers; its result (what it returns) comes back to
  // `then` on the loop, unless the cycle is over by then.
  template <class Job, class Then>
  void offload(Job job, Then then) {
    workers_.Post([&loop = loop_, job = std::move(job), then = inCycle(std::move(then))](std::stop_token) mutable {
      auto result = job();
      loop.Post([then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
    });
  }

  void begin() {
    instances_.clear();
    programs_.clear();
    {
      std::lock_guard lock(viewsMu_);
      views_.clear();
    }
    configured_ = cfg_.ConfigPollInterval().first;
    effective_ = pollInterval();
    log::Printf("supervisor started; default config poll interval={}", core::DurationText(configured_));
    enter(CyclePhase::kIdle);
    // On whole seconds, as every other ticker of the program: the first
    // poll comes on the next whole second, not one period from now.
    schedulePoll(1);
  }

  // The next poll `seconds` whole seconds from now (1: the next whole
  // second); none while polling is off.
  void schedulePoll(int seconds) {
    poll_.Cancel();
    if (seconds < 1) return;
    const auto since = t_.sys.Now().time_since_epoch();
    const core::TimePoint at(std::chrono::floor<std::chrono::seconds>(since) + std::chrono::seconds(seconds));
    poll_ = loop_.At(at, [this] { startCycle(); });
  }

  void endCycle() {
    enter(CyclePhase::kIdle);
    ++cycle_;
    // The cycle is over: the next poll one full period from now.
    const core::Duration now = pollInterval();
    schedulePoll(periodOf(now));
    if (now != effective_) {
      log::Printf("config poll interval changed from {}{} to {}{}", core::DurationText(effective_),
                  effective_ == configured_ ? "[default]" : "", core::DurationText(now),
                  now == configured_ ? "[default]" : "");
      effective_ = now;
    }
  }

  core::Duration stallLimit() const {
    if (opts_.stallLimit > core::Duration::zero()) return opts_.stallLimit;
    const core::Duration interval = pollInterval();
    if (interval < std::chrono::seconds(1)) return core::Duration::zero();  // polling is off
    return std::max<core::Duration>(kStallPolls * interval, kStallFloor);
  }

  // Hands over to a new copy of the running executable (the agents keep
  // running and are adopted); on failure, waits another stall limit.
  void restartAfterStall(core::Duration since) {
    log::Warnf("supervisor main loop made no progress for {}; restarting", core::DurationText(since));
    log::Warnf("threads:\n{}", robust::AllThreadStacks());
    workers_.Post([weak = weak_from_this(), proc = proc_, file = t_.file, restart = opts_.restart,
                   version = cfg_.Version(), forbid = cfg_.ForbidRestarts(), health = cfg_.HealthCheck(),
                   &loop = loop_](std::stop_token) {
      auto path = file.Realpath("/proc/self/exe");
      auto hash = checksum::SHA256().NewHash();
      auto digest = proc->Sum(*hash);
      core::Status handedOver = core::Fail("no restart operation");
      if (!path) {
        handedOver = core::Fail(path.error());
      } else if (!digest) {
        handedOver = core::Fail(digest.error());
      } else if (restart) {
        handedOver = restart(*path, digest::Hex(*digest), version, forbid, health);
      }
      log::Warnf("restart after the stall failed: {}", handedOver ? "it came back" : handedOver.error().Message());
      loop.Post([weak] {
        auto self = weak.lock();
        if (self && self->phase_ != CyclePhase::kIdle && self->phase_ != CyclePhase::kStopped &&
            self->phase_ != CyclePhase::kShuttingDown)
          self->enter(self->phase_);  // another stall limit
      });
    });
  }

  // --- the cycle ---

  // A cycle's one job: everything an idle cycle needs is learnt on one
  // turn of a worker (the agent list, the digest of our own executable, the
  // agents running that no instance knew of when the cycle began), so that
  // an idle daemon wakes a worker once per poll. Only a cycle with work to
  // do (a release to install, a handover) takes more jobs.
  void startCycle() {
    enter(CyclePhase::kListing);
    std::set<InstanceID> known;
    for (const auto& [key, inst] : instances_) known.insert(key);
    offload(
        [api = &api_, hooks = std::pair{opts_.beforeList, opts_.afterList}, host = opts_.hostID, bins = cfg_.BinSet(),
         proc = proc_, scan = scanner(std::move(known))] {
          log::Debug("polling config from API");
          if (hooks.first) hooks.first();
          cycleFacts facts{api->List(host, bins), {}, {}, {}};
          if (hooks.second) hooks.second();
          auto hash = checksum::SHA256().NewHash();
          if (auto digest = proc->Sum(*hash)) {
            facts.runningSum = digest::Hex(*digest);
          } else {
            facts.digestError = digest.error().Message();
          }
          if (facts.answer.ok()) facts.unmanaged = scan();
          return facts;
        },
        [](supervisorImpl& self, cycleFacts facts) {
          self.facts_ = std::move(facts);
          self.listed(self.facts_->answer);
        });
  }

  template <class Answer>
  void listed(const Answer& answer) {
    if (!answer.ok()) {
      if (apiclient::IsUnauthorized(answer.response)) {
        log::Print("access unauthorized; stopping service");
        Stop(true, "unauthorized");
        return;
      }
      log::Warnf("can't get agent list from the API: {}", answer.result.error().Message());
      return endCycle();
    }
    cfg_.SetConfigPollIntervalHold(std::chrono::seconds(answer.result->Expires));
    const auto records = answer.result->Data.value_or(std::vector<apiclient::Agent>{});
    auto c = LoadAgentList(records, opts_.hostID, cfg_.AppName(), agents_, lastSeen_, core::TsFromTime(t_.sys.Now()));
    if (!c) return endCycle();
    config_ = std::move(*c);
    forgetUnnamed();
    checkConfig();
  }

  // A release the API no longer names is tried at once when named again.
  void forgetUnnamed() {
    std::set<std::string> named;
    if (config_.config.super) named.insert(config_.config.super->sum);
    for (const auto& [name, want] : config_.config.programs) named.insert(want.sum);
    const size_t before = backoff_.All().size();
    backoff_.KeepOnly(named);
    if (backoff_.All().size() != before) releases_.HeldBack(backoff_.All());
  }

  void doCommand(std::uint64_t host, const std::string& agent) {
    if (opts_.onCommand) opts_.onCommand(host, agent);
  }

  void checkConfig() {
    log::Print("checking current config");
    if (!config_.runningSuper && config_.config.instances.empty()) {
      log::Warn("empty config received");
      doCommand(opts_.hostID, cfg_.AppName());
      return endCycle();
    }
    if (config_.config.super) return checkSelf(*config_.config.super);
    afterSelf();
  }

  // This program's own release, before anything else: a new one replaces
  // the program, and the rest of the cycle is the new copy's.
  void checkSelf(const ReleaseSpec& want) {
    enter(CyclePhase::kCheckingSelf);
    const bool apiRestart = config_.restartSuper;
    const bool held = backoff_.Held(want.sum) != nullptr && !apiRestart;
    selfCheck check;
    check.runningSum = facts_->runningSum;
    check.digestError = facts_->digestError;
    check.upToDate = check.runningSum ? *check.runningSum == want.sum : cfg_.Version() == want.version;
    check.upToDate = check.upToDate || cfg_.NoUpgrades();
    std::string why;
    if (!check.upToDate && opts_.refused && opts_.refused(want.sum, &why)) {
      if (refusedSaid_ != want.sum) {
        log::Warnf("self-update to {} ({}) refused: it was rolled back ({})", want.version, want.sum, why);
        refusedSaid_ = want.sum;
      }
      check.heldBack = true;
      return selfChecked(want, check);
    }
    if (check.upToDate || held) {
      check.heldBack = !check.upToDate;
      return selfChecked(want, check);
    }
    // A new release of ours: installed on a worker before the handover.
    offload(
        [prg = prg_, want, check] {
          selfCheck installing = check;
          installing.installed = prg->SetRelease(want);
          return installing;
        },
        [want](supervisorImpl& self, selfCheck installed) { self.selfChecked(want, installed); });
  }

  void selfChecked(const ReleaseSpec& want, const selfCheck& check) {
    const bool apiRestart = config_.restartSuper;
    std::vector<std::string> reasons;
    if (apiRestart) reasons.push_back("api");
    const std::string runningVersion = cfg_.Version();
    if (!check.runningSum) {
      reasons.push_back(fmt::format("hashError({})", check.digestError));
      if (runningVersion != want.version)
        reasons.push_back(fmt::format("version([{}] -> {}[{}])", runningVersion, want.sum, want.version));
    } else if (*check.runningSum != want.sum) {
      reasons.push_back(
          fmt::format("hash({}[{}] -> {}[{}])", *check.runningSum, runningVersion, want.sum, want.version));
    }
    if (check.heldBack) {
      log::Debugf("self-update to {} ({}) held back", want.version, want.sum);
      return selfDone(std::nullopt, false);
    }
    bool restart = apiRestart;
    if (check.installed) {
      if (!*check.installed) {
        const core::Error& failed = check.installed->error();
        holdBack(want, FailedStep(failed, "download"), failed.Message());
        return selfDone(fmt::format("update failed: {}", failed.Message()), true);
      }
      restart = true;
    }
    if (!restart) {
      if (prg_->CDNPath().empty() && !want.cdnPath.empty()) prg_->FixCDNPath(want.cdnPath);
      return selfDone(std::nullopt, false);
    }
    handOver(want, reasons, check);
  }

  // Called once a new release of ours failed at `step`: the next try waits.
  void holdBack(const ReleaseSpec& want, const std::string& step, const std::string& reason) {
    const HeldRelease& held = backoff_.Failed(cfg_.AppName(), want, step, reason, pollInterval());
    log::Warnf("self-update to {} ({}) failed: not tried again for {}", want.version, want.sum,
               core::DurationText(std::chrono::duration_cast<std::chrono::seconds>(held.until - t_.sys.Now())));
    releases_.HeldBack(backoff_.All());
  }

  void handOver(const ReleaseSpec& want, const std::vector<std::string>& reasons, const selfCheck& check) {
    enter(CyclePhase::kHandingOver);
    log::Printf("supervisor restart required: {}", core::Join(reasons, ", "));
    for (const auto& [key, inst] : instances_) inst->Unmanage();
    const bool upToDate = check.upToDate;
    handoverRunning_ = true;
    offload(
        [services = opts_.services, restart = opts_.restart, prg = prg_, want, running = check.runningSum,
         runningVersion = cfg_.Version(), runningPath = prg_->CDNPath(), forbid = cfg_.ForbidRestarts(),
         health = cfg_.HealthCheck(), handingOver = opts_.handingOver, failed = opts_.handoverFailed] {
          if (services) services->Stop();
          // Only a release that replaces a known one can be rolled back.
          const bool probation = running && handingOver;
          if (probation) handingOver({*running, runningVersion, runningPath}, want);
          core::Status handedOver = restart ? restart(prg->FilePath(), want.sum, want.version, forbid, health)
                                            : core::Status(core::Fail("no restart operation"));
          // A new copy runs the agents and the services now: this process
          // ends, leaving both as they are.
          if (handedOver) return handedOver;
          if (probation && failed) failed();
          // The handover failed. Everything goes on as before.
          if (services) services->Start();
          if (running) {
            if (auto reverted = prg->SetRelease({*running, runningVersion, runningPath}); !reverted)
              log::Warnf("failed to revert supervisor binary: {}", reverted.error().Message());
          } else {
            log::Warn("unable to revert supervisor binary");
          }
          return handedOver;
        },
        [want, upToDate](supervisorImpl& self, const core::Status& handedOver) {
          self.handoverRunning_ = false;
          if (handedOver) return self.endAfterHandover();
          if (auto stopAgents = std::exchange(self.stopAfterHandover_, std::nullopt)) return self.shutDown(*stopAgents);
          for (const auto& [key, inst] : self.instances_) inst->Manage();
          std::string text = "restart failed";
          if (!handedOver) text += ": " + handedOver.error().Message();
          if (!upToDate) self.holdBack(want, "handover", text);
          self.selfDone(text, !upToDate);
        });
  }

  // The self check is over: `failure` says what went wrong; with
  // `updateRequired` a new executable was involved, and the rest of the
  // cycle waits for the next one.
  void selfDone(const std::optional<std::string>& failure, bool updateRequired) {
    if (failure) log::Warn(*failure);
    if (config_.commandSuper) doCommand(opts_.hostID, cfg_.AppName());
    if (failure && updateRequired) {
      log::Warn("aborting config check");
      return endCycle();
    }
    afterSelf();
  }

  void afterSelf() {
    if (config_.partial) {
      log::Print("skipping other agents due to config errors");
      return endCycle();
    }
    adopt();
  }

  // What the cycle's job runs to find the agents of an earlier copy (or
  // strays) that no instance in `known` holds, each with its digest.
  std::function<std::vector<foundAgent>()> scanner(std::set<InstanceID> known) const {
    const std::string dir = t_.file.Realpath(cfg_.AgentInstallDir()).value_or(cfg_.AgentInstallDir());
    std::vector<std::string> paths;
    for (const auto& name : agents_) paths.push_back(joinPath(dir, name));
    return [find = make_.FindProcsByName, paths = std::move(paths), known = std::move(known), hashes = hashes_] {
      std::vector<foundAgent> found;
      auto hash = hashes->NewHash();
      for (const auto& p : find(provider::ps::kMatchFullPath | provider::ps::kMatchFallback, paths)) {
        const std::string base = p->BaseName();
        auto host = HostIDArgument(p->Args());
        if (!host) {
          log::Debugf("skipping {} with pid {}", base, p->Pid());
          continue;
        }
        if (known.count({base, *host}) > 0) continue;
        foundAgent agent{{base, *host}, p, std::nullopt, ""};
        hash->Reset();
        if (auto digest = p->Sum(*hash)) {
          agent.sum = digest::Hex(*digest);
        } else {
          agent.sumError = digest.error().Message();
        }
        found.push_back(std::move(agent));
      }
      return found;
    };
  }

  // Agents of an earlier copy (or strays), found by the cycle's job:
  // adopted when their executable could be digested, stopped when not.
  void adopt() {
    enter(CyclePhase::kAdopting);
    log::Print("looking for unmanaged processes");
    adopted(std::exchange(facts_->unmanaged, {}));
  }

  void adopted(const std::vector<foundAgent>& found) {
    // One count for each process being stopped, and one for this call, so
    // that ends told at once do not start the update under it.
    auto stops = std::make_shared<int>(1);
    auto stopped = inCycle([stops](supervisorImpl& me) {
      if (--*stops == 0) me.update();
    });
    auto waitFor = [&](std::function<void(std::function<void()>)> whenGone) {
      ++*stops;
      whenGone(stopped);
    };
    for (const auto& agent : found) {
      if (hasInstance(agent.key)) continue;
      if (!agent.sum) {
        log::Warnf("unable to check pid {} ({}); terminating", agent.proc->Pid(), agent.key.agent);
        log::Debugf("checksum attempt returned: {}", agent.sumError);
        (void)agent.proc->Kill();
        waitFor([p = agent.proc](std::function<void()> fn) { p->OnExit(std::move(fn)); });
        continue;
      }
      log::Printf("found {} pid {} ({})", agent.key.agent, agent.proc->Pid(), *agent.sum);
      addInstance(agent.key, agent.proc);
    }
    for (const auto& [key, inst] : std::map(instances_)) {
      if (config_.config.instances.count(key) > 0) continue;
      log::Printf("removing instance {}({})", key.agent, key.host);
      if (auto removed = removeInstance(key)) {
        if (removed->Kill()) waitFor([removed](std::function<void()> fn) { removed->WhenGone(std::move(fn)); });
      }
    }
    restarts_ = std::set<InstanceID>(config_.restarts.begin(), config_.restarts.end());
    for (const auto& key : config_.config.instances) {
      if (hasInstance(key)) continue;
      log::Printf("creating new instance {}({})", key.agent, key.host);
      addInstance(key, nullptr);
      restarts_.erase(key);
    }
    // The programs of the agents being stopped are not updated under them.
    if (*stops > 1) enter(CyclePhase::kStoppingAgents);
    stopped();
  }

  void update() {
    enter(CyclePhase::kUpdating);
    update_ = AgentUpdate::Make(
        config_.config.programs, programs_, loop_, workers_,
        [this](const std::string& sum) { return backoff_.Held(sum); },
        inCycle([](supervisorImpl& self, const UpdateResult& result) { self.complete(result); }));
    update_->Start();
  }

  // What became of the releases of an update: a release held back is said
  // at DEBUG (its failure was said once, with its wait); each failure holds
  // its release back and the whole failure is told once; a release that
  // went in is forgotten.
  void reportReleases(const UpdateResult& result) {
    if (result.heldBack) {
      log::Debugf("agents update held back until {}: {}", UTCText(result.heldBack->until), HeldText(*result.heldBack));
    }
    bool changed = false;
    std::vector<std::string> parts;
    for (const auto& f : result.failures) {
      const HeldRelease& held = backoff_.Failed(f.program, f.release, f.step, f.error, pollInterval());
      log::Warnf("{} {} ({}) failed at {}: not tried again for {}", f.program, f.release.version, f.release.sum, f.step,
                 core::DurationText(std::chrono::duration_cast<std::chrono::seconds>(held.until - t_.sys.Now())));
      parts.push_back(fmt::format("{} {}: {}: {}", f.program, f.release.version, f.step, f.error));
      changed = true;
    }
    for (const auto& name : result.updated) {
      auto want = config_.config.programs.find(name);
      if (want == config_.config.programs.end() || backoff_.Remembered(want->second.sum) == nullptr) continue;
      backoff_.Forget(want->second.sum);
      changed = true;
    }
    if (!parts.empty()) {
      releases_.RolledBack(
          fmt::format("agents update {}: {}", result.rolledBack ? "rolled back" : "aborted", core::Join(parts, "; ")));
    }
    if (changed) releases_.HeldBack(backoff_.All());
  }

  void complete(const UpdateResult& result) {
    reportReleases(result);
    if (opts_.cycleDone) opts_.cycleDone();
    // A replaced executable: its agents restart on it.
    std::set<InstanceID> updated;
    for (const auto& name : result.updated) {
      for (const auto& [key, inst] : instances_) {
        if (key.agent != name) continue;
        inst->Restart();
        updated.insert(key);
      }
    }
    for (const auto& [key, inst] : instances_) inst->Manage();
    for (const auto& key : restarts_) {
      if (updated.count(key) > 0) continue;
      if (auto inst = findInstance(key)) inst->Restart();
    }
    for (const auto& key : config_.commands) doCommand(key.host, key.agent);
    update_.reset();
    endCycle();
  }

  // --- stopping ---

  // The new copy reported back and holds the pid file: the supervisor
  // stops with the agents left running (they are the new copy's now), and a
  // stop asked for meanwhile is the new copy's to hear.
  void endAfterHandover() {
    stopAfterHandover_.reset();
    {
      std::lock_guard status(statusMu_);
      stopping_ = true;
      StopReport report = stopInfo_.value_or(StopReport{});
      report.handedOver = true;
      stopInfo_ = std::move(report);
    }
    shutDown(false);
  }

  void shutDown(bool stopAgents) {
    // A handover under way stops and starts the services on a worker: the
    // stop waits for its end, lest the services run again after it.
    if (handoverRunning_) {
      stopAfterHandover_ = stopAgents;
      return;
    }
    enter(CyclePhase::kShuttingDown);
    ++cycle_;
    poll_.Cancel();
    auto left = std::make_shared<int>(1);
    auto done = [weak = weak_from_this(), left] {
      if (--*left > 0) return;
      if (auto self = weak.lock()) self->stopServices();
    };
    for (const auto& [key, inst] : std::map(instances_)) {
      if (!stopAgents) {
        // Left running, for the next copy to adopt.
        inst->Unmanage();
        continue;
      }
      if (auto removed = removeInstance(key); removed && removed->Kill()) {
        ++*left;
        removed->WhenGone(done);
      }
    }
    done();
  }

  void stopServices() {
    workers_.Post([weak = weak_from_this(), services = opts_.services, &loop = loop_](std::stop_token) {
      if (services) services->Stop();
      loop.Post([weak] {
        if (auto self = weak.lock()) self->stopped();
      });
    });
  }

  void stopped() {
    enter(CyclePhase::kStopped);
    StopReport report;
    core::Notification done;
    {
      std::lock_guard status(statusMu_);
      running_ = false;
      stopping_ = false;
      report = stopInfo_.value_or(StopReport{});
      done = done_;
    }
    log::Print("supervisor stopped");
    done.Fire();
    if (opts_.stopped) opts_.stopped(report);
  }

  // --- the instances ---

  bool hasInstance(const InstanceID& key) const { return instances_.count(key) > 0; }

  std::shared_ptr<Instance> findInstance(const InstanceID& key) const {
    auto found = instances_.find(key);
    return found == instances_.end() ? nullptr : found->second;
  }

  void addInstance(const InstanceID& key, ProcessPtr proc) {
    ProgramPtr& prg = programs_[key.agent];
    if (!prg) prg = make_.NewProgram(key.agent, *hashes_);
    auto inst = make_.NewInstance(key.agent, key.host, prg, std::move(proc));
    instances_[key] = inst;
    std::lock_guard lock(viewsMu_);
    views_[key] = inst->View();
  }

  std::shared_ptr<Instance> removeInstance(const InstanceID& key) {
    auto found = instances_.find(key);
    if (found == instances_.end()) return nullptr;
    auto inst = found->second;
    instances_.erase(found);
    {
      std::lock_guard lock(viewsMu_);
      views_.erase(key);
    }
    if (std::none_of(instances_.begin(), instances_.end(), [&](const auto& e) { return e.first.agent == key.agent; }))
      programs_.erase(key.agent);
    return inst;
  }

  const Options opts_;
  config::SupervisorConfig& cfg_;
  apiclient::AgentsService& api_;
  const SupervisorTables t_;
  const Constructors make_;
  rt::Loop& loop_;
  rt::Executor& workers_;
  ReleaseReport& releases_;
  const checksum::HashFactory* hashes_ = nullptr;
  std::vector<std::string> agents_;
  std::set<std::string> osAgents_;

  // The loop's (set by Start before the loop takes over).
  ProcessPtr proc_;
  ProgramPtr prg_;
  CyclePhase phase_ = CyclePhase::kStopped;
  std::uint64_t cycle_ = 0;  // counts cycles (and stops): a job's result is for one of them
  core::Duration configured_{}, effective_{};
  rt::Timer poll_, stall_;
  APIConfig config_;               // the cycle's agent list
  std::set<InstanceID> restarts_;  // the cycle's instances flagged for a restart
  std::shared_ptr<AgentUpdate> update_;
  bool handoverRunning_ = false;           // its job has the services
  std::optional<bool> stopAfterHandover_;  // a stop asked meanwhile: whether it stops the agents
  LastSeenWatch lastSeen_;
  // Releases that failed (this program's own included), each held back for
  // a while: a cycle that tried a failed release of ours again at once
  // would stop the services, wait out the handover and abort, on every
  // poll, and one of an agent would be downloaded on every poll.
  ReleaseBackoff backoff_;
  std::string refusedSaid_;  // the refused release of ours last logged
  // What the current cycle's job learnt; none before the first.
  std::optional<cycleFacts> facts_;
  std::map<std::string, ProgramPtr> programs_;
  std::map<InstanceID, std::shared_ptr<Instance>> instances_;

  // What command handlers read.
  mutable std::mutex viewsMu_;
  std::map<InstanceID, std::shared_ptr<InstanceSafe>> views_;

  std::mutex statusMu_;
  bool running_ = false, stopping_ = false;
  std::optional<StopReport> stopInfo_;
  core::Notification done_;
};

}  // namespace

SupervisorPtr NewSupervisor(Options options, config::SupervisorConfig& cfg, apiclient::AgentsService& agents,
                            SupervisorTables tables, Constructors make, SupervisorRuntime runtime) {
  return std::make_shared<supervisorImpl>(std::move(options), cfg, agents, std::move(tables), std::move(make), runtime);
}

}  // namespace tq::warden::supervisor

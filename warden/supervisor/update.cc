#include "warden/supervisor/update.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/core/notification.h"
#include "lib/log/log.h"
#include "warden/supervisor/instance.h"

namespace tq::warden::supervisor {
namespace {

// The participants that have not yet said whether they need an update.
class countdown {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++left_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_ = 0;
};

using ErrorQueue = core::Channel<std::optional<core::Error>>;
using ReleaseQueue = core::Channel<std::vector<UpdateSubscriberPtr>>;

class controller final : public std::enable_shared_from_this<controller> {
 public:
  // The result queues hold one entry per program of the supervisor: no
  // participant ever waits to report.
  controller(UpdateOptions options, size_t programs)
      : opts_(std::move(options)),
        retrieveResults_(std::make_shared<ErrorQueue>(programs)),
        installResults_(std::make_shared<ErrorQueue>(programs)) {}

  void UpdateRequired(bool required) {
    if (required) ++mismatch_;
    checkGroup_.Done();
  }
  bool Install(const std::optional<core::Error>& locateError) {
    (void)retrieveResults_->Send(locateError);
    installCh_.Wait();
    return okToInstall_;
  }
  bool Commit(const std::optional<core::Error>& installError) {
    (void)installResults_->Send(installError);
    commitCh_.Wait();
    return okToCommit_;
  }

  ConfigQueue Retrieve(const std::map<std::string, ProgramPtr>& table) {
    auto next = std::make_shared<ConfigQueue::element_type>(1);
    std::vector<std::pair<std::string, ProgramPtr>> programs(table.begin(), table.end());
    std::thread([self = shared_from_this(), programs = std::move(programs), next] {
      (void)next->Send(self->retrieve(programs));
    }).detach();
    return next;
  }

 private:
  // One program's SetRelease, driven by this controller. Should SetRelease
  // end without saying whether it needs an update (its arguments refused),
  // the participant says it for it: the retrieve task would wait for ever.
  class participant final : public UpdateController {
   public:
    explicit participant(std::shared_ptr<controller> c) : c_(std::move(c)) {}
    void UpdateRequired(bool required) override {
      counted_ = true;
      c_->UpdateRequired(required);
    }
    bool Install(const std::optional<core::Error>& e) override { return c_->Install(e); }
    bool Commit(const std::optional<core::Error>& e) override { return c_->Commit(e); }
    bool Counted() const { return counted_; }

   private:
    std::shared_ptr<controller> c_;
    bool counted_ = false;
  };

  std::optional<ConfigTask> retrieve(const std::vector<std::pair<std::string, ProgramPtr>>& programs) {
    if (opts_.start) opts_.start();
    for (const auto& [name, prg] : programs) {
      auto wanted = opts_.programs.find(name);
      if (wanted == opts_.programs.end()) {
        log::Debugf("no new specs found for {}", name);
        continue;
      }
      checkGroup_.Add();
      auto released = std::make_shared<ReleaseQueue>(1);
      releaseChs_.push_back(released);
      std::thread([self = shared_from_this(), prg = prg, release = wanted->second, released] {
        participant p(self);
        auto got = prg->SetRelease(release.version, release.sum, release.cdnPath, &p);
        if (!p.Counted()) {
          log::Warnf("update of {} refused: {}", prg->Name(), got ? "" : got.error().Message());
          self->UpdateRequired(false);
        }
        (void)released->Send(got ? *got : std::vector<UpdateSubscriberPtr>{});
      }).detach();
    }
    checkGroup_.Wait();

    const int needed = mismatch_;
    if (needed == 0) {
      log::Print("all agents are up to date");
      return ConfigTask{[self = shared_from_this()] { return self->finalize(); }};
    }
    okToInstall_ = true;
    for (int i = 0; i < needed; ++i) {
      std::optional<core::Error> err = retrieveResults_->Recv().value_or(std::nullopt);
      if (err) {
        log::Warn(err->Message());
        okToInstall_ = false;
      }
    }
    if (okToInstall_) return ConfigTask{[self = shared_from_this()] { return self->install(); }};
    log::Warn("aborting agents update");
    installCh_.Fire();
    return ConfigTask{[self = shared_from_this()] { return self->finalize(); }};
  }

  ConfigQueue install() {
    log::Print("installing new agents");
    installCh_.Fire();
    okToCommit_ = true;
    for (int i = 0; i < mismatch_; ++i) {
      std::optional<core::Error> err = installResults_->Recv().value_or(std::nullopt);
      if (err) {
        log::Warn(err->Message());
        okToCommit_ = false;
      }
    }
    commitCh_.Fire();
    return finalize();
  }

  ConfigQueue finalize() {
    std::vector<InstanceID> updated;
    for (const auto& released : releaseChs_) {
      auto subscribers = released->Recv().value_or(std::vector<UpdateSubscriberPtr>{});
      for (const auto& s : subscribers) {
        if (auto inst = std::dynamic_pointer_cast<Instance>(s)) updated.push_back({inst->Name(), inst->HostID()});
      }
    }
    if (opts_.complete) opts_.complete(updated);
    return nullptr;
  }

  const UpdateOptions opts_;
  std::atomic<int> mismatch_{0};
  countdown checkGroup_;
  std::vector<std::shared_ptr<ReleaseQueue>> releaseChs_;  // written by the retrieve task only
  std::shared_ptr<ErrorQueue> retrieveResults_, installResults_;
  core::Notification installCh_, commitCh_;
  // Written before the signal that releases the participants, read after.
  bool okToInstall_ = false, okToCommit_ = false;
};

}  // namespace

ConfigQueue StartUpdate(UpdateOptions options, const std::map<std::string, ProgramPtr>& table) {
  auto c = std::make_shared<controller>(std::move(options), std::max<size_t>(table.size(), 1));
  return c->Retrieve(table);
}

}  // namespace tq::warden::supervisor

#pragma once
// Background services: anything with Init, Start and Stop; a Set that runs
// those operations on all its members at once; and TsTimed, the runner of a
// ticker-driven service (start, tick, stop, suspend and resume). Their
// threads come from the program's thread factory, and each is joined by the
// call or the object that started it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/channel.h"
#include "lib/core/notification.h"
#include "lib/robust/robust.h"
#include "lib/rt/threads.h"
#include "lib/tick/tickers.h"

namespace tq::warden::service {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Init() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class Set final : public Service {
 public:
  // `threads` must outlive the set.
  explicit Set(rt::Threads& threads) : threads_(threads) {}
  void Add(std::shared_ptr<Service> service);
  // Each runs the operation on every member at once (one thread per
  // member) and returns when all have finished.
  void Init() override;
  void Start() override;
  void Stop() override;
  size_t Size() const { return services_.size(); }

 private:
  void each(void (Service::*op)());
  rt::Threads& threads_;
  std::vector<std::shared_ptr<Service>> services_;
};

class TsTimed {
 public:
  // May wait; must return early (with no source) once `quit` fires.
  using StartFn = std::function<tick::TickSource(core::Notification quit)>;
  using StopFn = std::function<void()>;
  using TickFn = std::function<void(core::Ts)>;

  // Without a start or tick function the program ends: a programming error.
  // The runner is a thread of `threads` (which must outlive this) called
  // `name`.
  TsTimed(rt::Threads& threads, std::string name, StartFn onStart, StopFn onStop, TickFn onTick,
          std::optional<robust::RunOptions> robustOpts);
  ~TsTimed();
  TsTimed(const TsTimed&) = delete;
  TsTimed& operator=(const TsTimed&) = delete;

  void Init() {}
  void Start();
  // Waits for the runner to end (it calls the stop function); may be started again.
  void Stop();
  // No tick starts from Suspend to Resume; no effect when stopped. Neither
  // waits for the runner: a tick running meanwhile goes on (a service that
  // must pause its work as well does that itself).
  void Suspend();
  void Resume();

 private:
  struct Run {
    core::Notification quit, done;
    std::atomic<bool> suspended{false};
    // Poked when `suspended` changes, so the runner looks again; one poke
    // pending is enough.
    std::shared_ptr<core::Channel<bool>> changed = std::make_shared<core::Channel<bool>>(1);
    rt::Thread task;
  };
  void runner(Run& run);
  void setSuspended(bool suspended);

  rt::Threads& threads_;
  const std::string name_;
  StartFn onStart_;
  StopFn onStop_;
  TickFn onTick_;
  std::optional<robust::RunOptions> robustOpts_;
  std::mutex mu_;
  std::unique_ptr<Run> run_;
};

}  // namespace tq::warden::service

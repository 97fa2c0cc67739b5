#include "warden/service/service.h"

#include "lib/log/log.h"

namespace tq::warden::service {

void Set::Add(std::shared_ptr<Service> service) {
  for (const auto& s : services_)
    if (s == service) return;
  services_.push_back(std::move(service));
}

void Set::each(void (Service::*op)()) {
  std::vector<rt::Thread> tasks;
  for (const auto& s : services_)
    tasks.push_back(threads_.Start("services", [s, op](std::stop_token) { (s.get()->*op)(); }));
}

void Set::Init() { each(&Service::Init); }
void Set::Start() { each(&Service::Start); }
void Set::Stop() { each(&Service::Stop); }

TsTimed::TsTimed(rt::Threads& threads, std::string name, StartFn onStart, StopFn onStop, TickFn onTick,
                 std::optional<robust::RunOptions> robustOpts)
    : threads_(threads),
      name_(std::move(name)),
      onStart_(std::move(onStart)),
      onStop_(std::move(onStop)),
      onTick_(std::move(onTick)),
      robustOpts_(std::move(robustOpts)) {
  if (!onStart_) log::Fatal("unable to retrieve channel");
  if (!onTick_) log::Fatal("no function to call on tick");
}

TsTimed::~TsTimed() { Stop(); }

void TsTimed::Start() {
  std::lock_guard lock(mu_);
  if (run_) return;
  run_ = std::make_unique<Run>();
  run_->task = threads_.Start(name_, [this, run = run_.get()](std::stop_token) { runner(*run); });
}

void TsTimed::Stop() {
  std::lock_guard lock(mu_);
  if (!run_) return;
  run_->quit.Fire();
  run_->done.Wait();
  run_->task.Join();
  run_.reset();
}

void TsTimed::setSuspended(bool suspended) {
  std::lock_guard lock(mu_);
  if (!run_) return;
  run_->suspended = suspended;
  (void)run_->changed->TrySend(true);
}

void TsTimed::Suspend() { setSuspended(true); }
void TsTimed::Resume() { setSuspended(false); }

void TsTimed::runner(Run& run) {
  struct Finish {
    TsTimed& self;
    Run& run;
    rt::Thread starter;
    ~Finish() {
      starter.Join();
      if (self.onStop_) self.onStop_();
      run.done.Fire();
    }
  } finish{*this, run, {}};

  // The start function may take long; Suspend and Resume are only noted
  // meanwhile, and a Stop is only seen once it returns.
  auto started = std::make_shared<core::Channel<tick::TickSource>>(1);
  finish.starter =
      threads_.Start(name_ + "+", [this, started, quit = run.quit](std::stop_token) { started->Send(onStart_(quit)); });
  tick::TickSource remembered = *started->Recv();
  if (run.quit.Fired()) return;

  const core::Notification noTicks;
  auto loop = [&] {
    while (true) {
      // Suspended: no source to wait on, so no tick is taken (the source
      // keeps the one that falls due).
      const tick::TickSource active = run.suspended ? nullptr : remembered;
      const core::Waitable* ticks = active ? static_cast<const core::Waitable*>(active.get()) : &noTicks;
      switch (core::WaitAny({&run.quit, run.changed.get(), ticks})) {
        case 0: return;
        case 1: (void)run.changed->TryRecv(); break;
        default:
          // A Suspend that came while this wait ended holds the tick back.
          if (run.suspended) break;
          if (auto t = active->TryRecv()) {
            onTick_(*t);
          } else {
            // The source closed: no tick will come again.
            remembered = nullptr;
          }
      }
    }
  };
  if (robustOpts_) robust::Run(loop, *robustOpts_);
  else loop();
}

}  // namespace tq::warden::service

#include "warden/provider/sys/sys.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace tq::warden::provider::sys {
namespace {

const int kHandled[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

std::vector<std::string>& savedArgs() {
  static std::vector<std::string> args;
  return args;
}

// One task waits for every subscribed signal and hands it to the queues.
class SignalRouter {
 public:
  void Subscribe(std::shared_ptr<core::Channel<int>> queue, std::vector<int> signals) {
    std::lock_guard lock(mu_);
    for (int s : signals) subscribers_.push_back({s, queue});
    if (!started_) {
      started_ = true;
      std::thread([this] { route(); }).detach();  // lives as long as the process
    }
  }

 private:
  void route() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHandled) sigaddset(&set, s);
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::lock_guard lock(mu_);
      for (auto& [s, queue] : subscribers_)
        if (s == sig) queue->TrySend(sig);
    }
  }

  std::mutex mu_;
  bool started_ = false;
  std::vector<std::pair<int, std::shared_ptr<core::Channel<int>>>> subscribers_;
};

}  // namespace

void BlockHandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandled) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SetArgs(int argc, char** argv) { savedArgs().assign(argv, argv + argc); }

Table Table::WithClock(core::Clock& clock) {
  Table t;
  t.Clock = [&clock]() -> core::Clock& { return clock; };
  t.Now = [&clock] { return clock.Now(); };
  t.Sleep = [&clock](core::Duration d) { clock.Sleep(d); };
  t.After = [&clock](core::Duration d) { return clock.After(d); };
  t.Exit = [](int status) { ::_exit(status); };
  t.Notify = [](std::shared_ptr<core::Channel<int>> queue, std::vector<int> signals) {
    static auto* router = new SignalRouter;  // never destroyed: its task runs until exit
    router->Subscribe(std::move(queue), std::move(signals));
  };
  t.Args = [] { return savedArgs(); };
  t.NetInterfaces = inventory::NetInterfaces;
  return t;
}

Table Table::Default() { return WithClock(core::SystemClock()); }

}  // namespace tq::warden::provider::sys

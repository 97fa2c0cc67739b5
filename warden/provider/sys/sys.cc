#include "warden/provider/sys/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

#include <mutex>
#include <thread>

#include "lib/core/unique_fd.h"

namespace tq::warden::provider::sys {
namespace {

const int kHandled[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// `fd` moved above the low descriptors, which the program gives out by
// number (the lock file at 3, the handover's pipes after it).
int aboveLow(int fd) {
  if (fd < 0 || fd >= 10) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

std::vector<std::string>& savedArgs() {
  static std::vector<std::string> args;
  return args;
}

// One task waits for every subscribed signal (through a signalfd, the
// signals being blocked in every thread) and hands it to the handlers. It
// lives as long as the process: the router is a static whose end stops the
// task through an eventfd and joins it.
class SignalRouter {
 public:
  ~SignalRouter() {
    std::jthread task;
    {
      std::lock_guard lock(mu_);
      task = std::move(task_);
    }
    if (!task.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_.Get(), &one, sizeof one);
    task.join();
  }

  void Subscribe(std::function<void(int)> handler, std::vector<int> signals) {
    std::lock_guard lock(mu_);
    for (int s : signals) subscribers_.push_back({s, handler});
    if (task_.joinable()) return;
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHandled) sigaddset(&set, s);
    signals_.Reset(aboveLow(::signalfd(-1, &set, SFD_CLOEXEC)));
    stop_.Reset(aboveLow(::eventfd(0, EFD_CLOEXEC)));
    if (!signals_.Valid() || !stop_.Valid()) return;
    task_ = std::jthread([this] { route(); });
  }

 private:
  void route() {
    while (true) {
      pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signals_.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int sig = static_cast<int>(info.ssi_signo);
      std::lock_guard lock(mu_);
      for (auto& [s, handler] : subscribers_)
        if (s == sig) handler(sig);
    }
  }

  std::mutex mu_;
  std::vector<std::pair<int, std::function<void(int)>>> subscribers_;
  core::UniqueFd signals_, stop_;
  std::jthread task_;  // last: ends first
};

SignalRouter& router() {
  static SignalRouter r;
  return r;
}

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
  t.Notify = [](std::function<void(int)> handler, std::vector<int> signals) {
    router().Subscribe(std::move(handler), std::move(signals));
  };
  t.Args = [] { return savedArgs(); };
  t.NetInterfaces = inventory::NetInterfaces;
  return t;
}

Table Table::Default() { return WithClock(core::SystemClock()); }

}  // namespace tq::warden::provider::sys

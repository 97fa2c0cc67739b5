#pragma once
// An event loop: one thread waits on everything a component reacts to and
// runs the component's code, one callback at a time.
//
// Why one thread: a component whose state is touched by one thread only
// needs no locks for it, and what it does next depends on which event came,
// not on how its threads were scheduled. Everything that would block (an
// API call, a download, a digest) runs elsewhere (rt::Workers) and posts its
// result back here.
//
// What the loop waits on, in one epoll_wait:
//   - descriptors (a signalfd, a pidfd per process, a pipe): Watch;
//   - timers on the loop's clock: At, After, and EverySecond, whose
//     subscribers all share one timer on whole seconds, so that any number
//     of one-second tickers wakes the thread once a second;
//   - the inbox: Post, from any thread, runs its function on the loop.
// Deadlines are read from the clock it is given, so a test drives the loop
// with a fake clock: Advance the clock, then RunReady runs what is due,
// without a thread and without waiting.
//
// Threads: Post, Stop and InLoop may be called from any thread. Everything
// else (Watch, the timers, Run, RunReady, and destroying a Watch or Timer)
// only from the thread that runs the loop, or from any one thread while the
// loop does not run. Handles must go before the loop does.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/core/unique_fd.h"

namespace tq::rt {

class Loop;

// A timer or a subscription to the whole seconds: cancelled when dropped.
class Timer {
 public:
  Timer() = default;
  ~Timer() { Cancel(); }
  Timer(Timer&& other) noexcept : loop_(other.loop_), id_(other.id_) { other.loop_ = nullptr; }
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Nothing runs after this; a timer that has fired is left alone.
  void Cancel();
  // Set and not yet fired (a subscription to the seconds: not cancelled).
  bool Pending() const;

 private:
  friend class Loop;
  Timer(Loop* loop, std::uint64_t id) : loop_(loop), id_(id) {}
  Loop* loop_ = nullptr;
  std::uint64_t id_ = 0;
};

// A watched descriptor: no longer watched when dropped. The descriptor must
// stay open until then.
class Watch {
 public:
  Watch() = default;
  ~Watch() { Cancel(); }
  Watch(Watch&& other) noexcept : loop_(other.loop_), id_(other.id_), fd_(other.fd_) { other.loop_ = nullptr; }
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void Cancel();
  bool Active() const { return loop_ != nullptr; }

 private:
  friend class Loop;
  Watch(Loop* loop, std::uint64_t id, int fd) : loop_(loop), id_(id), fd_(fd) {}
  Loop* loop_ = nullptr;
  std::uint64_t id_ = 0;
  int fd_ = -1;
};

class Loop {
 public:
  using Callback = std::function<void()>;
  using SecondCallback = std::function<void(core::TimePoint second)>;

  // A loop reading its deadlines from `clock`, which must outlive it.
  static core::Result<std::unique_ptr<Loop>> Make(core::Clock& clock);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // --- any thread ---

  // Runs `fn` on the loop, after what was posted before it.
  void Post(Callback fn);
  // Run returns once the callback running now (if any) has returned;
  // posted functions not yet run are dropped with the loop.
  void Stop();
  bool InLoop() const { return std::this_thread::get_id() == runner_.load(); }

  // --- the loop's thread ---

  // `onReady` runs whenever `fd` is readable (or hung up): level-triggered,
  // so it must read what is there or drop the watch.
  //
  //   rt::Watch w = loop.WatchFd(pidfd, [&] { reap(); w.Cancel(); });
  [[nodiscard]] core::Result<Watch> WatchFd(int fd, Callback onReady);
  // Runs `fn` once, at `when` on the clock (in the next pass when that has
  // passed). Timers due together run in the order of their deadlines, then
  // of their setting.
  [[nodiscard]] Timer At(core::TimePoint when, Callback fn);
  [[nodiscard]] Timer After(core::Duration d, Callback fn);
  // Runs `fn` on every whole second of the clock (with that second) until
  // dropped; seconds missed while the thread was busy are not made up.
  [[nodiscard]] Timer EverySecond(SecondCallback fn);

  // Waits and runs callbacks until Stop. The calling thread is the loop's
  // from here until it returns. A callback's exception ends Run with it.
  void Run();
  // Runs what is ready now (the inbox, readable descriptors, timers due on
  // the clock) without waiting; returns how many callbacks ran. Tests drive
  // the loop this way.
  std::size_t RunReady();
  // When the next timer is due, if any is set.
  std::optional<core::TimePoint> NextDeadline() const;
  // How often Run has woken (descriptors, inbox or timers).
  std::uint64_t Wakes() const { return wakes_; }

 private:
  friend class Timer;
  friend class Watch;
  Loop(core::Clock& clock, core::UniqueFd epoll, core::UniqueFd inbox);

  std::size_t pass(int timeoutMs);
  std::size_t runInbox();
  std::size_t runTimers();
  void cancelTimer(std::uint64_t id);
  bool timerPending(std::uint64_t id) const;
  void unwatch(std::uint64_t id, int fd);
  void armSeconds();

  core::Clock& clock_;
  core::UniqueFd epoll_;
  core::UniqueFd inbox_;  // an eventfd, readable while posts wait
  std::atomic<std::thread::id> runner_{};
  std::atomic<bool> stop_{false};
  std::uint64_t wakes_ = 0;
  std::uint64_t nextId_ = 1;

  std::mutex inboxMu_;
  std::vector<Callback> posted_;

  using TimerKey = std::pair<core::TimePoint, std::uint64_t>;
  std::map<TimerKey, Callback> timers_;
  std::unordered_map<std::uint64_t, core::TimePoint> timerDue_;
  std::map<std::uint64_t, SecondCallback> seconds_;
  std::optional<core::TimePoint> nextSecond_;
  std::unordered_map<std::uint64_t, Callback> watches_;
};

}  // namespace tq::rt

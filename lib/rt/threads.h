#pragma once
// The one place the program makes threads.
//
// A thread nobody owns cannot be stopped, joined or counted: it may still
// run while the objects it uses are destroyed, and `main` cannot tell when
// the last one has ended. So every thread is made by a `Threads` factory
// that the entry point owns and passes down, and handed back as a `Thread`
// that its owner holds: letting go of a `Thread` asks it to stop and joins
// it. Owners are members declared in dependency order, so threads end in
// the reverse order of their making, before what they use goes away.
//
// A thread body takes a std::stop_token: a body that waits must wake when a
// stop is asked (a std::stop_callback, or waits that take the token).
//
// Threads: Start and Live may be called from any thread. A `Thread` is
// used by its owner only; it must not be destroyed from its own thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace tq::rt {

class Thread {
 public:
  Thread() = default;
  // Asks the thread to stop and joins it.
  ~Thread() { Join(); }
  Thread(Thread&&) noexcept = default;
  // Joins the thread held first.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Asks the body to return (its stop token is set); does not wait.
  void RequestStop() { thread_.request_stop(); }
  // Asks the body to return and waits until it has; nothing without a thread.
  void Join();
  bool Running() const { return thread_.joinable(); }

 private:
  friend class Threads;
  explicit Thread(std::jthread thread) : thread_(std::move(thread)) {}
  std::jthread thread_;
};

class Threads {
 public:
  Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Runs `body` on a new thread called `name` (what /proc/<pid>/task/*/comm
  // and debuggers show; cut to 15 bytes). An exception that leaves the body
  // is the program's fault and ends it, as it would on the main thread.
  //
  //   rt::Thread reader = threads.Start("initlog", [&](std::stop_token stop) { ... });
  Thread Start(std::string name, std::function<void(std::stop_token)> body);

  // Threads started here whose body has not returned yet.
  std::size_t Live() const { return live_.load(); }

 private:
  std::atomic<std::size_t> live_{0};
};

}  // namespace tq::rt

#pragma once
// Waiting on several sources at once: every source (Notification, Channel) accepts
// a Waker, pokes it when its state changes, and answers Ready(). A task that
// needs "whichever comes first" registers one Waker on each and sleeps on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>

namespace tq::core {

class Waker {
 public:
  void Poke() {
    {
      std::lock_guard lock(mu_);
      poked_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until poked since the last Wait (or until `deadline`, when one
  // is given), then clears the poke.
  void Wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    if (deadline) {
      cv_.wait_until(lock, *deadline, [this] { return poked_; });
    } else {
      cv_.wait(lock, [this] { return poked_; });
    }
    poked_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  virtual void Attach(Waker* waker) const = 0;
  virtual void Detach(Waker* waker) const = 0;
  // When the source becomes ready by itself, with nobody poking a Waker (a
  // timer); none for sources that are made ready by someone.
  virtual std::optional<std::chrono::steady_clock::time_point> Deadline() const { return std::nullopt; }
};

// Blocks until one of `sources` is ready; returns the index of the first
// ready one in list order.
std::size_t WaitAny(std::initializer_list<const Waitable*> sources);

}  // namespace tq::core

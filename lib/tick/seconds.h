#pragma once
// One source of whole-second ticks for every ticker of the program.
//
// A ticker that woke its own thread every second would wake the program
// once a second per ticker; with one source, an idle program wakes once a
// second in all, and a ticker's consumer only when its own tick is due.
// The program's source is the supervisor's loop (LoopSeconds); tools and
// tests without a loop tick on a clock (ClockSeconds).
//
// Threads: Subscribe and ending a subscription from any thread, never from
// a tick function (which runs on the source's thread, with the subscribers
// locked: it must be quick, e.g. a TrySend).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/core/clock.h"
#include "lib/rt/loop.h"
#include "lib/tick/ts.h"

namespace tq::tick {

class Seconds {
 public:
  using Tick = std::function<void(Ts second)>;

  // A subscription, ended when dropped. It may outlive its source (a
  // service kept by a longer-lived registry): it then holds nothing.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription() { End(); }
    Subscription(Subscription&& other) noexcept : hub_(std::move(other.hub_)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // Once it returns, the function does not run any more.
    void End();

   private:
    friend class Seconds;
    struct hub;
    Subscription(std::weak_ptr<hub> h, std::uint64_t id) : hub_(std::move(h)), id_(id) {}
    std::weak_ptr<hub> hub_;
    std::uint64_t id_ = 0;
  };

  virtual ~Seconds() = default;
  // `fn` runs on every whole second from the next one on.
  [[nodiscard]] Subscription Subscribe(Tick fn);

 protected:
  Seconds();
  // The source's thread: runs every subscriber for `second`.
  void tick(Ts second);

 private:
  std::shared_ptr<Subscription::hub> hub_;
};

// The whole seconds of an event loop (one EverySecond timer, shared with
// everything else the loop does on whole seconds). Made before the loop
// runs, or on its thread; dropped after it stopped running.
class LoopSeconds final : public Seconds {
 public:
  explicit LoopSeconds(rt::Loop& loop);

 private:
  rt::Timer timer_;
};

// The whole seconds of a clock, ticked by a thread of its own (joined when
// the source goes).
class ClockSeconds final : public Seconds {
 public:
  explicit ClockSeconds(core::Clock& clock);
  ~ClockSeconds() override;

 private:
  core::Notification stop_;
  std::jthread task_;
};

}  // namespace tq::tick

/*
 * Values pass through pushLocked into a deque and leave through popLocked in the same order, with
 * one mutex guarding the deque, the closed flag and both waker lists. Waiting takes two forms:
 * Send and Recv sleep on condition variables, while SendOr and WaitAny callers register a Waker.
 * Each change of state has to signal both forms, or one kind of waiter sleeps on.
 */
#pragma once
// A bounded queue between tasks. Sending to a full channel either fails
// (TrySend) or blocks (Send); a closed channel refuses sends and, once
// drained, answers receives with kClosed. Statuses, never exceptions.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/core/waitable.h"

namespace tq::core {

enum class ChannelStatus { kOk, kFull, kClosed, kCancelled };

template <class T>
class Channel final : public Waitable {
 public:
  // A capacity of 0 becomes 1; with no room at all, no send could succeed.
  explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  ChannelStatus TrySend(T value) {
    std::lock_guard lock(mu_);
    // Tested before fullness, so a full channel that is closed answers kClosed.
    if (closed_) return ChannelStatus::kClosed;
    if (items_.size() >= capacity_) return ChannelStatus::kFull;
    pushLocked(std::move(value));
    return ChannelStatus::kOk;
  }

  ChannelStatus Send(T value) {
    std::unique_lock lock(mu_);
    spaceCv_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return ChannelStatus::kClosed;
    pushLocked(std::move(value));
    return ChannelStatus::kOk;
  }

  // Sends, waiting for room, or gives up with kCancelled when `cancel`
  // becomes ready first.
  ChannelStatus SendOr(T value, const Waitable& cancel) {
    while (true) {
      Waker waker;
      {
        std::lock_guard lock(mu_);
        if (closed_) return ChannelStatus::kClosed;
        if (items_.size() < capacity_) {
          pushLocked(std::move(value));
          return ChannelStatus::kOk;
        }
        // Registered under the same lock that saw the channel full, so a receive after this point
        // pokes the waker.
        spaceWakers_.push_back(&waker);
      }
      cancel.Attach(&waker);
      bool cancelled = cancel.Ready();
      // `cancel` may be a timer that nobody pokes, so its deadline bounds the wait. hasRoom takes
      // the mutex itself and must be called without it.
      if (!cancelled && !hasRoom()) waker.Wait(cancel.Deadline());
      cancel.Detach(&waker);
      {
        std::lock_guard lock(mu_);
        // The waker lives on this pass's stack, so its pointer has to leave the list before the
        // pass ends.
        spaceWakers_.erase(std::remove(spaceWakers_.begin(), spaceWakers_.end(), &waker), spaceWakers_.end());
      }
      if (cancelled || cancel.Ready()) return ChannelStatus::kCancelled;
    }
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    itemCv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  // nullopt means nothing is queued now; it does not tell an open channel from a closed one.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Receives, or gives up with kCancelled when `cancel` becomes ready first.
  ChannelStatus RecvOr(const Waitable& cancel, T* out) {
    while (true) {
      // WaitAny returns the lowest ready index, so queued values are handed out before `cancel` is
      // heeded.
      if (WaitAny({this, &cancel}) == 1) return ChannelStatus::kCancelled;
      std::lock_guard lock(mu_);
      if (auto v = popLocked()) {
        *out = std::move(*v);
        return ChannelStatus::kOk;
      }
      // Reached when another receiver took the value first; an open channel then waits again.
      if (closed_) return ChannelStatus::kClosed;
    }
  }

  // Queued values stay and can still be received. Every waiter is woken, since none of them can
  // count on a later push or pop.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    pokeLocked();
    for (Waker* w : spaceWakers_) w->Poke();
    itemCv_.notify_all();
    spaceCv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool Ready() const override {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }
  void Attach(Waker* waker) const override {
    std::lock_guard lock(mu_);
    wakers_.push_back(waker);
  }
  void Detach(Waker* waker) const override {
    std::lock_guard lock(mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), waker), wakers_.end());
  }

 private:
  void pushLocked(T value) {
    items_.push_back(std::move(value));
    pokeLocked();
    // One new value can serve one blocked receiver. Wakers are all poked, as each waiter checks
    // again for itself.
    itemCv_.notify_one();
  }
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    spaceCv_.notify_one();
    for (Waker* w : spaceWakers_) w->Poke();
    return v;
  }
  void pokeLocked() {
    for (Waker* w : wakers_) w->Poke();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable itemCv_, spaceCv_;
  std::deque<T> items_;
  bool hasRoom() const {
    std::lock_guard lock(mu_);
    return closed_ || items_.size() < capacity_;
  }

  bool closed_ = false;
  // Borrowed pointers: whoever attaches a waker must detach it before it dies. Mutable because
  // Attach and Detach are const.
  mutable std::vector<Waker*> wakers_;
  std::vector<Waker*> spaceWakers_;
};

}  // namespace tq::core

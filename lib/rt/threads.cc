/*
 * Starts named, counted threads and ends them by asking for a stop and then joining, so a body
 * must heed its token or Join keeps waiting.
 */
#include "lib/rt/threads.h"

#include <pthread.h>

#include <utility>

namespace tq::rt {

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::Join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

Thread Threads::Start(std::string name, std::function<void(std::stop_token)> body) {
  // Counted before the thread exists, so Live includes one that has not begun running.
  live_.fetch_add(1);
  return Thread(std::jthread([this, name = std::move(name), body = std::move(body)](std::stop_token stop) {
    // The kernel keeps 15 bytes and a terminator.
    (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    struct counted {
      std::atomic<std::size_t>& live;
      ~counted() { live.fetch_sub(1); }
    } count{live_};
    body(std::move(stop));
  }));
}

}  // namespace tq::rt

#pragma once
// A small pool of owned threads for blocking work: API calls, downloads,
// digests, probes. An event loop hands a job over and goes on; the job
// posts its result back to the loop's inbox.
//
// Why a pool and not a thread per job: the number of threads stays fixed
// whatever the number of agents or hosts, and a burst of jobs waits in
// order instead of starting a thread each.
//
// Stopping: a job gets the stop token of its thread; a job that may block
// for long (a download) checks it or registers a std::stop_callback that
// interrupts its wait. Destroying the pool asks every thread to stop, drops
// the jobs not started, and joins.
//
// Threads: Post, Pending and Busy from any thread; the pool is destroyed by
// its owner, never from one of its jobs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/rt/threads.h"

namespace tq::rt {

// Where blocking work is handed over. Components take an Executor, so a
// test can run their jobs on its own thread, one at a time, when it says.
class Executor {
 public:
  using Job = std::function<void(std::stop_token)>;
  virtual ~Executor() = default;
  // Runs `job` later, on another thread, after the jobs posted before it.
  virtual void Post(Job job) = 0;
};

class Workers final : public Executor {
 public:
  // `count` threads (at least one) called `name`, made by `threads`.
  Workers(Threads& threads, std::size_t count, const std::string& name);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `job` on the first free thread, after the jobs posted before it.
  void Post(Job job) override;
  // Jobs posted and not started yet.
  std::size_t Pending();
  // Jobs running now.
  std::size_t Busy();

 private:
  void serve(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Job> jobs_;
  std::size_t busy_ = 0;
  std::vector<Thread> threads_;  // last: joined before the queue goes
};

}  // namespace tq::rt

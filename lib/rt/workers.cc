/*
 * Runs jobs from one queue on a fixed set of threads. Post appends and wakes a thread; each thread
 * loops in serve, taking from the front and running the job with the mutex released, so others can
 * post and take meanwhile.
 */
#include "lib/rt/workers.h"

#include <algorithm>
#include <utility>

namespace tq::rt {

Workers::Workers(Threads& threads, std::size_t count, const std::string& name) {
  count = std::max<std::size_t>(count, 1);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    threads_.push_back(threads.Start(name, [this](std::stop_token stop) { serve(std::move(stop)); }));
}

Workers::~Workers() {
  // All are asked before any is joined, so running jobs wind down side by side.
  for (auto& t : threads_) t.RequestStop();
  threads_.clear();  // joins
}

void Workers::Post(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

std::size_t Workers::Pending() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::size_t Workers::Busy() {
  std::lock_guard lock(mu_);
  return busy_;
}

void Workers::serve(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    // A stop request wins over a queue that still has jobs, which leaves them unstarted.
    if (!ready_.wait(lock, stop, [this] { return !jobs_.empty(); }) || stop.stop_requested()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job(stop);
    // The job's captures go before the pool counts it done.
    job = nullptr;
    lock.lock();
    --busy_;
  }
}

}  // namespace tq::rt

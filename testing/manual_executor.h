#pragma once
// An rt::Executor whose jobs wait until the test runs them, on its own
// thread, in the order they were posted: what a component hands to its
// workers happens exactly when the test says.

#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

#include "lib/rt/workers.h"

namespace tq::testing {

class ManualExecutor final : public rt::Executor {
 public:
  void Post(Job job) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }
  // Takes the oldest job out without running it: a worker stuck in it.
  Job Take() {
    std::lock_guard lock(mu_);
    if (jobs_.empty()) return nullptr;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  // Runs the jobs posted so far (not those they post); returns how many.
  std::size_t RunPending() {
    std::deque<Job> now;
    {
      std::lock_guard lock(mu_);
      now.swap(jobs_);
    }
    for (auto& job : now) job(stop_.get_token());
    return now.size();
  }

 private:
  std::mutex mu_;
  std::deque<Job> jobs_;
  std::stop_source stop_;
};

}  // namespace tq::testing

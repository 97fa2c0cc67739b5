/*
 * Checks thread ownership and the worker pool with bodies that wait on a stop token. Latches hold
 * the test back until a body has reached a known point, since counts read earlier would depend on
 * scheduling. Results that threads append to are guarded by a mutex shared with the test.
 */
#include "lib/rt/threads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "lib/rt/workers.h"

namespace tq::rt {
namespace {

TEST(Threads, AThreadIsNamedCountedAndJoinedByItsOwner) {
  Threads threads;
  std::latch started(1);
  std::string name;
  {
    Thread t = threads.Start("a-long-thread-name", [&](std::stop_token stop) {
      std::ifstream comm("/proc/thread-self/comm");
      std::getline(comm, name);
      started.count_down();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });  // until its owner lets go
    });
    started.wait();
    EXPECT_EQ(threads.Live(), 1u);
    EXPECT_TRUE(t.Running());
  }
  EXPECT_EQ(threads.Live(), 0u) << "the owner's end joined it";
  // Linux keeps 15 characters of a thread's name, so the 18 given are cut.
  EXPECT_EQ(name, "a-long-thread-n");
}

TEST(Threads, MovingAThreadOntoAnotherJoinsTheOneItReplaces) {
  Threads threads;
  std::vector<int> ended;
  std::mutex mu;
  auto body = [&](int id) {
    return [&, id](std::stop_token stop) {
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      ended.push_back(id);
    };
  };
  Thread held = threads.Start("first", body(1));
  // The second thread starts before the assignment, so both exist for a moment. The assignment
  // returns only after the first has ended, which is why 1 is already recorded below.
  held = threads.Start("second", body(2));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ended, std::vector<int>{1});
  }
  held.Join();
  EXPECT_EQ(ended, (std::vector<int>{1, 2}));
  EXPECT_EQ(threads.Live(), 0u);
}

TEST(Workers, RunJobsInOrderOnAFixedNumberOfThreadsAndDropWhatIsLeftWhenDestroyed) {
  Threads threads;
  std::mutex mu;
  std::condition_variable_any cv;  // every change of what follows
  bool release = false;
  std::vector<int> done;
  std::latch blocked(1);
  {
    Workers pool(threads, 1, "worker");
    EXPECT_EQ(threads.Live(), 1u);
    pool.Post([&](std::stop_token stop) {
      blocked.count_down();
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [&] { return release; });
      done.push_back(0);
      cv.notify_all();
    });
    for (int i = 1; i <= 3; ++i) {
      pool.Post([&, i](std::stop_token) {
        std::lock_guard lock(mu);
        done.push_back(i);
        cv.notify_all();
      });
    }
    // Once the latch opens, the only thread has taken job 0 off the queue and is held in it, so 1
    // is busy and 3 wait whatever the timing.
    blocked.wait();
    EXPECT_EQ(pool.Busy(), 1u);
    EXPECT_EQ(pool.Pending(), 3u);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done.size() == 4; });
    }
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3})) << "one thread: in the order posted";

    // A job still waiting when the pool goes is dropped; the running one is
    // asked to stop.
    {
      std::lock_guard lock(mu);
      release = false;
    }
    std::latch second(1);
    pool.Post([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      second.count_down();
      cv.wait(lock, stop, [&] { return release; });
      done.push_back(10);
    });
    pool.Post([&](std::stop_token) { done.push_back(11); });
    // Without this wait the stop request could come before job 10 is taken, and it would be
    // dropped like job 11. Once started, it is woken by the request and adds 10 to the four
    // entries, making 5.
    second.wait();
  }
  EXPECT_EQ(threads.Live(), 0u);
  EXPECT_EQ(done.back(), 10);
  EXPECT_EQ(done.size(), 5u) << "the job never started was dropped";
}

}  // namespace
}  // namespace tq::rt

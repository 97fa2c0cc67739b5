#include "lib/robust/panic.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace tq::robust {

// Outside the anonymous namespace so -rdynamic exports it and the stack
// trace can name it.
__attribute__((noinline)) std::string StackFrameProbe() {
  std::string trace = StackTrace();
  asm volatile("" ::: "memory");  // keep the call from becoming a tail call
  return trace;
}

// A thread parked here shows in every thread's stack.
__attribute__((noinline)) void ParkedThreadProbe(std::mutex& mu, std::condition_variable& cv, const bool& go) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return go; });
  asm volatile("" ::: "memory");
}

namespace {

TEST(PanicText, OfWhatWasThrown) {
  struct Case {
    std::exception_ptr panic;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::runtime_error("boom")), "boom"},
      {std::make_exception_ptr(std::string("thrown text")), "thrown text"},
      {std::make_exception_ptr("literal"), "literal"},
      {std::make_exception_ptr(42), "unknown exception"},
  };
  for (const auto& c : cases) EXPECT_EQ(PanicText(c.panic), c.text);
}

TEST(StackTrace, NamesTheCallersDemangled) {
  std::string trace = StackFrameProbe();
  EXPECT_EQ(trace.rfind("#0 ", 0), 0u) << trace;
  EXPECT_NE(trace.find("tq::robust::StackFrameProbe[abi:cxx11]()"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("StackTrace"), std::string::npos) << "StackTrace itself is left out:\n" << trace;
}

TEST(AllThreadStacks, ShowsEveryThreadWhereItWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::thread parked([&] { ParkedThreadProbe(mu, cv, go); });
  std::string stacks;
  for (int i = 0; i < 100 && stacks.find("ParkedThreadProbe") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stacks = AllThreadStacks();
  }
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  parked.join();
  EXPECT_NE(stacks.find("tq::robust::ParkedThreadProbe("), std::string::npos) << stacks;
  EXPECT_NE(stacks.find("AllThreadStacks"), std::string::npos) << "the caller's own thread too:\n" << stacks;
  // (A sanitizer's own threads block every signal and show as "(no answer)".)
}

struct ChildResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string stderrText;
  pid_t pid = 0;
};

// Runs the panic child in `mode`, collecting its standard error. Bounded:
// a child still running after 20 s is killed.
ChildResult runChild(const std::string& mode) {
  ChildResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::string path = TQ_PANIC_CHILD;
  char* argv[] = {path.data(), const_cast<char*>(mode.c_str()), nullptr};
  int err = ::posix_spawn(&r.pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "spawn " << path << ": " << std::strerror(err);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "child " << mode << " still running; killing it";
      ::kill(r.pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.stderrText.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(r.pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

TEST(CatchPanic, EndsTheProcessWithStatus125) {
  struct Case {
    std::string mode;
    int status;
    std::string report;  // regex over standard error; "" for nothing at all
  };
  const std::string fatal =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[(\d+)\] PANIC: boom #0 [^\n]*\n(#\d+ [^\n]*\n)*)";
  const std::vector<Case> cases = {
      {"throw", 125, fatal}, {"thread", 125, fatal},
      {"disabled", 125, ""}, {"hang", 125, ""},  // the report never gets written: the watchdog ends it
      {"none", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildResult r = runChild(c.mode);
    EXPECT_EQ(r.status, c.status);
    if (c.report.empty()) {
      EXPECT_EQ(r.stderrText, "");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.stderrText, m, std::regex(c.report))) << r.stderrText;
    EXPECT_EQ(m[1].str(), std::to_string(r.pid));
  }
}

}  // namespace
}  // namespace tq::robust

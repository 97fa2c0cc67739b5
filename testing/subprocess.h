#pragma once
// Runs a real program for a test: arguments, environment, captured output,
// exit status, and a time limit after which the child (and only it) is killed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/notification.h"

namespace tq::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal when killed by one
  bool timedOut = false;
  std::string out, err;
};

struct ProcessSpec {
  ProcessSpec(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string cwd = "",
              std::chrono::milliseconds limit = std::chrono::seconds(10))
      : argv(std::move(argv)), env(std::move(env)), cwd(std::move(cwd)), limit(limit) {}
  std::vector<std::string> argv;
  std::vector<std::string> env;  // KEY=VALUE; empty means a minimal PATH-only environment
  std::string cwd;
  std::chrono::milliseconds limit;
};

ProcessResult RunProcess(const ProcessSpec& program);

}  // namespace tq::testing

namespace tq::testing {

// A program left running while the test works; its output goes to files.
// The destructor kills it (SIGKILL, by pid) if it is still running.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const ProcessSpec& program, const std::string& outputDir);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int Pid() const { return pid_; }
  void Signal(int sig) const;
  // Exit status (128 + signal when killed), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

std::string ReadFile(const std::string& path);
// Replaces the file's content (creating it).
void WriteFile(const std::string& path, const std::string& content);
// How often `what` occurs in `text`.
size_t CountOf(const std::string& text, const std::string& what);
// The pid of the process running agent `agent` for `host` ("<agent>
// --host-id=<host>") from the executable in `installDir`, 0 when none: tests
// that run agents side by side tell theirs apart by the directory.
int AgentPid(const std::string& installDir, const std::string& agent, std::uint64_t host);
// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// Whether `n` fires within `limit` of real time.
bool FiredWithin(const core::Notification& n, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tq::testing

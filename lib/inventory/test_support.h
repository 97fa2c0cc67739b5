#pragma once
// Real processes for the inventory tests: a started child that the test
// owns (killed by its pid and reaped at the end).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/core/error.h"

namespace tq::inventory::testing {

class Child {
 public:
  // Starts `path` with `args` (argument 0 included); its standard input and
  // output are pipes to the test.
  static core::Result<Child> Start(const std::string& path, const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // The next line of the child's output, without the newline; an error when
  // none arrives within `limit` or the output ends.
  core::Result<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Kills the child (SIGKILL to its pid) and reaps it; afterwards its pid
  // names no process (until the system reuses it).
  void Stop();

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  pid_t pid_;
  int in_;
  int out_;
  std::string pending_;
};

// A sys_test_listener child and the ports it reported.
struct Listening {
  Child child;
  std::vector<int> ports;  // IPv4 ones first
};
core::Result<Listening> StartListener(const std::string& path, const std::vector<std::string>& args);

}  // namespace tq::inventory::testing

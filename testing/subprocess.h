#pragma once
// Runs a real program for a test: arguments, environment, captured output,
// exit status, and a time limit after which the child (and only it) is killed.

#include <chrono>
#include <string>
#include <vector>

namespace tq::testing {

struct ProcessResult {
  int status = -1;      // exit status, or 128 + signal when killed by one
  bool timedOut = false;
  std::string out, err;
};

struct ProcessSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // KEY=VALUE; empty means a minimal PATH-only environment
  std::string cwd;
  std::chrono::milliseconds limit{10000};
};

ProcessResult RunProcess(const ProcessSpec& spec);

}  // namespace tq::testing

/*
 * Supports the process tests with polling waits that end at a limit, a reader for report files and
 * an edited copy of the environment.
 */
#include "lib/daemon/test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tq::daemon::testing {

namespace {

constexpr auto kPollStep = 5ms;

}  // namespace

bool AwaitFile(const std::string& path, std::chrono::milliseconds limit) {
  // Only the sleeps are counted, so the real wait can be somewhat longer than the limit.
  for (auto waited = 0ms; waited < limit; waited += kPollStep) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(kPollStep);
  }
  // A last look catches a file that appeared during the final sleep.
  return access(path.c_str(), F_OK) == 0;
}

std::optional<int> AwaitExit(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += kPollStep) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
  // Until it is reaped the child keeps its pid, so the signal cannot reach another process.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=': "a=b=c" gives key "a" and value "b=c". Lines without one are
    // skipped, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

std::vector<std::string> EnvironWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

}  // namespace tq::daemon::testing

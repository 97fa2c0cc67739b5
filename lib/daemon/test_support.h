#pragma once
// Helpers for the tests that start real processes: bounded waits for files
// and children, report files. Their scratch directories are
// tq::testing::TempDir.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tq::daemon::testing {

using namespace std::chrono_literals;

// Polls for `path` to exist; false after `limit`.
bool AwaitFile(const std::string& path, std::chrono::milliseconds limit = 5s);

// Waits for our child `pid` to end and returns its wait status. After `limit`
// the child is killed (by its pid) and reaped, and nothing is returned.
std::optional<int> AwaitExit(pid_t pid, std::chrono::milliseconds limit = 5s);

std::string ReadFile(const std::string& path);
// "key=value" lines.
std::map<std::string, std::string> ReadReport(const std::string& path);

// This process's environment with `changes` applied (absent value: removed).
std::vector<std::string> EnvironWith(const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace tq::daemon::testing

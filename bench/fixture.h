#pragma once
// What the inventory and discovery benchmarks share: children they start
// (and kill by pid), whole-process runs with their CPU time, medians.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input; closing it ends a listener
  int out = -1;  // its standard output
};

// Starts argv with stdin/stdout on pipes (or /dev/null when !piped); a
// failed start ends the benchmark.
inline Child Start(const std::vector<std::string>& argv, bool piped) {
  Child c;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped && pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int err = posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (piped) {
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
  }
  if (err != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", args[0], std::strerror(err));
    std::exit(1);
  }
  return c;
}

inline void Stop(Child& c) {
  if (c.in >= 0) close(c.in);
  if (c.out >= 0) close(c.out);
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  c = Child{};
}

// The first line a child prints, read until its newline.
inline std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (line.size() < 1 << 20 && read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// Wall and CPU (user + system) seconds of one measurement.
struct Sample {
  double wall = 0, cpu = 0;
};

inline double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

inline double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One whole process run, output discarded; a failed run ends the benchmark.
inline Sample Run(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  Child c = Start(argv, false);
  int status = 0;
  rusage usage{};
  wait4(c.pid, &status, 0, &usage);
  Sample sample{std::chrono::duration<double>(Clock::now() - t0).count(),
                Seconds(usage.ru_utime) + Seconds(usage.ru_stime)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return sample;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace bench

// What finding a process's listening addresses costs, measured side by side
// with `ss -ltnpH` (which answers the same question for every process) on a
// machine loaded with many listeners and processes:
//
//   holder     sys_test_listener with N sockets on 127.0.0.1 and N on ::1
//   candidate  sys_test_listener with 2 listeners and about 10 descriptors
//   idle       a few hundred `sleep` processes
//
// Every child is started here and killed by its pid at the end.
//
//   sys_bench [--listeners N] [--idle N] [--rounds N]   run the comparison
//   sys_bench lookup PID                                 print PID's bindings (one call)
//   sys_bench find NAME                                  print the pids running NAME (one call)
//
// Figures: medians, wall time and CPU time (user + system), once with each
// measurement repeated back to back and once interleaved (see below).
// "per call" is one in-process call of the library, "process" a whole run of
// `sys_bench lookup|find` (exec, loading, one call, exit); ss is always a
// whole process. Exits 2 when a goal is missed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/fixture.h"
#include "lib/inventory/bindings.h"
#include "lib/inventory/inventory.h"

namespace {

using bench::Clock;
using bench::Sample;

double threadCpu() { return bench::CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// One in-process call.
Sample call(const std::function<void()>& f) {
  auto t0 = Clock::now();
  double c0 = threadCpu();
  f();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), threadCpu() - c0};
}

struct Series {
  const char* what;
  double goal;  // at most this many times ss; 0 for none
  std::function<Sample()> measure;
  std::vector<double> wall, cpu;
};

int processCount() {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    closedir(d);
  }
  return n;
}

int descriptorCount(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

void readEveryLink(pid_t pid) {
  int dir = open(("/proc/" + std::to_string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st {};
  fstat(dir, &st);
  char link[64], name[16];
  for (off_t fd = 0, found = 0; found < st.st_size && fd < 100000; ++fd) {
    std::snprintf(name, sizeof name, "%ld", static_cast<long>(fd));
    if (readlinkat(dir, name, link, sizeof link) > 0) ++found;
  }
  close(dir);
}

int lookupMain(int pid) {
  auto b = tq::inventory::LookupProcessBindings(pid, 0, "", true);
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", tq::inventory::String(*b).c_str());
  return 0;
}

int findMain(const char* name) {
  auto pids = tq::inventory::FindProcesses(name);
  if (!pids) {
    std::fprintf(stderr, "%s\n", pids.error().Message().c_str());
    return 1;
  }
  for (int pid : *pids) std::printf("%d\n", pid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "lookup") == 0) return lookupMain(std::atoi(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "find") == 0) return findMain(argv[2]);
  int listeners = 1000, idle = 350, rounds = 31;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--listeners") listeners = value;
    else if (flag == "--idle") idle = value;
    else if (flag == "--rounds") rounds = value;
  }
  const std::string self = "/proc/self/exe";
  char selfPath[4096] = {};
  if (readlink(self.c_str(), selfPath, sizeof selfPath - 1) <= 0) return 1;
  const std::string listener = SYS_TEST_LISTENER;
  const std::string ss = "/usr/bin/ss";
  if (access(ss.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is needed for the comparison (package iproute2)\n", ss.c_str());
    return 1;
  }

  bench::Child holder = bench::Start({listener, "--count", std::to_string(listeners)}, true);
  bench::Child candidate = bench::Start({listener, "--count", "1", "--pad", "3"}, true);
  for (bench::Child* c : {&holder, &candidate}) {
    std::string line = bench::ReadLine(c->out);
    if (line.rfind("ports", 0) != 0) {
      std::fprintf(stderr, "listener did not start: %s\n", line.c_str());
      return 1;
    }
  }
  std::vector<bench::Child> sleepers;
  for (int i = 0; i < idle; ++i) sleepers.push_back(bench::Start({"/bin/sleep", "3600"}, false));

  const int fds = descriptorCount(candidate.pid);
  auto holderBindings = tq::inventory::LookupProcessBindings(holder.pid, 0, "", true);
  auto candidateBindings = tq::inventory::LookupProcessBindings(candidate.pid, 0, "", true);
  size_t holderCount = holderBindings && *holderBindings ? (*holderBindings)->Bind.size() : 0;
  std::printf(
      "fixture: %d processes, holder pid %d with %zu listening sockets, candidate pid %d with %d "
      "descriptors (%s)\n",
      processCount(), holder.pid, holderCount, candidate.pid, fds,
      candidateBindings ? tq::inventory::String(*candidateBindings).c_str() : "error");
  if (holderCount != static_cast<size_t>(2 * listeners)) {
    std::fprintf(stderr, "holder bindings: expected %d\n", 2 * listeners);
    return 1;
  }

  const std::string app = selfPath;
  const std::string candidatePid = std::to_string(candidate.pid), holderPid = std::to_string(holder.pid);
  std::vector<Series> series = {
      {"ss -ltnpH (process)",
       0,
       [&] {
         return bench::Run({ss, "-ltnpH"});
       },
       {},
       {}},
      {"bindings, candidate ~10 fds (per call)",
       0.05,
       [&] { return call([&] { (void)tq::inventory::LookupProcessBindings(candidate.pid, 0, "", true); }); },
       {},
       {}},
      {"find by name, no match (per call)",
       0.05,
       [&] { return call([&] { (void)tq::inventory::FindProcesses("/usr/sbin/mariadbd"); }); },
       {},
       {}},
      {"find by name, 2 matches (per call)",
       0.05,
       [&] { return call([&] { (void)tq::inventory::FindProcesses("sys_test_listener"); }); },
       {},
       {}},
      {"bindings, holder of 2000 sockets (per call)",
       0.15,
       [&] { return call([&] { (void)tq::inventory::LookupProcessBindings(holder.pid, 0, "", true); }); },
       {},
       {}},
      // What any answer built from the holder's descriptors costs at least:
      // one readlinkat per descriptor and nothing else.
      {"floor: bare readlinkat of the holder's fds",
       0,
       [&] { return call([&] { readEveryLink(holder.pid); }); },
       {},
       {}},
      {"bindings, candidate (process)",
       0,
       [&] {
         return bench::Run({app, "lookup", candidatePid});
       },
       {},
       {}},
      {"bindings, holder (process)",
       0,
       [&] {
         return bench::Run({app, "lookup", holderPid});
       },
       {},
       {}},
      {"find by name (process)",
       0,
       [&] {
         return bench::Run({app, "find", "sys_test_listener"});
       },
       {},
       {}},
  };
  // Steady state: each measurement repeated back to back, as a benchmark
  // loop does. Interleaved: one of each per round, so every call meets the
  // caches the previous process run (ss walks every process's descriptors)
  // left behind, as a call in the daemon does.
  auto report = [&](const char* title, const std::vector<Series>& all) {
    const double ssWall = bench::Median(all[0].wall), ssCpu = bench::Median(all[0].cpu);
    std::printf("\n%s: medians of %d; ratios to ss -ltnpH, a whole process\n", title, rounds);
    std::printf("%-44s %10s %8s %10s %8s  %s\n", "measurement", "wall", "x ss", "cpu", "x ss", "goal (wall)");
    bool met = true;
    for (const auto& one : all) {
      const double wall = bench::Median(one.wall), cpu = bench::Median(one.cpu);
      const bool ok = one.goal <= 0 || wall / ssWall <= one.goal;
      met &= ok;
      char goal[32] = "";
      if (one.goal > 0) std::snprintf(goal, sizeof goal, "<= %.2f %s", one.goal, ok ? "ok" : "MISSED");
      std::printf("%-44s %8.3fms %8.4f %8.3fms %8.4f  %s\n", one.what, wall * 1e3, wall / ssWall, cpu * 1e3,
                  cpu / ssCpu, goal);
    }
    return met;
  };
  auto steady = series;
  for (auto& one : steady) {
    for (int r = 0; r < rounds + 1; ++r) {
      Sample sample = one.measure();
      if (r == 0) continue;  // warm-up
      one.wall.push_back(sample.wall);
      one.cpu.push_back(sample.cpu);
    }
  }
  for (int r = 0; r < rounds + 1; ++r) {
    for (auto& one : series) {
      Sample sample = one.measure();
      if (r == 0) continue;
      one.wall.push_back(sample.wall);
      one.cpu.push_back(sample.cpu);
    }
  }

  for (bench::Child& c : sleepers) bench::Stop(c);
  bench::Stop(holder);
  bench::Stop(candidate);

  const bool steadyMet = report("steady state", steady);
  const bool interleavedMet = report("interleaved", series);
  std::printf("\ngoals: steady state %s, interleaved %s\n", steadyMet ? "met" : "MISSED",
              interleavedMet ? "met" : "MISSED");
  const bool ok = steadyMet && interleavedMet;
  return ok ? 0 : 2;
}

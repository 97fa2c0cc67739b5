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
// Figures: the median over the rounds. "per call" is one in-process call of
// the library, "process" is a whole run of `sys_bench lookup|find` (exec,
// loading, one call, exit); ss is always a whole process.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/sys/bindings.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input; closing it ends a listener
  int out = -1;  // its standard output
};

// Starts argv with stdin/stdout on pipes (or /dev/null when !piped).
Child start(const std::vector<std::string>& argv, bool piped) {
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

void stop(Child& c) {
  if (c.in >= 0) close(c.in);
  if (c.out >= 0) close(c.out);
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  c = Child{};
}

// The first line a listener prints ("ports ..."), read until its newline.
std::string readLine(int fd) {
  std::string line;
  char ch;
  while (line.size() < 1 << 20 && read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// Wall time of one whole process run, output discarded.
double runSeconds(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  Child c = start(argv, false);
  int status = 0;
  waitpid(c.pid, &status, 0);
  auto t = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return t;
}

double callSeconds(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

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

int lookupMain(int pid) {
  auto b = tq::sys::LookupProcessBindings(pid, 0, "", true);
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", tq::sys::String(*b).c_str());
  return 0;
}

int findMain(const char* name) {
  auto pids = tq::sys::FindProcesses(name);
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
  int listeners = 1000, idle = 350, rounds = 21;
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

  Child holder = start({listener, "--count", std::to_string(listeners)}, true);
  Child candidate = start({listener, "--count", "1", "--pad", "5"}, true);
  for (Child* c : {&holder, &candidate}) {
    std::string line = readLine(c->out);
    if (line.rfind("ports", 0) != 0) {
      std::fprintf(stderr, "listener did not start: %s\n", line.c_str());
      return 1;
    }
  }
  std::vector<Child> sleepers;
  for (int i = 0; i < idle; ++i) sleepers.push_back(start({"/bin/sleep", "3600"}, false));

  const int fds = descriptorCount(candidate.pid);
  auto holderBindings = tq::sys::LookupProcessBindings(holder.pid, 0, "", true);
  auto candidateBindings = tq::sys::LookupProcessBindings(candidate.pid, 0, "", true);
  size_t holderCount = holderBindings && *holderBindings ? (*holderBindings)->Bind.size() : 0;
  std::printf("fixture: %d processes, holder pid %d with %zu listening sockets, candidate pid %d with %d "
              "descriptors (%s)\n",
              processCount(), holder.pid, holderCount, candidate.pid, fds,
              candidateBindings ? tq::sys::String(*candidateBindings).c_str() : "error");
  if (holderCount != static_cast<size_t>(2 * listeners)) {
    std::fprintf(stderr, "holder bindings: expected %d\n", 2 * listeners);
    return 1;
  }

  const std::string app = selfPath;
  std::vector<double> tSs, tSmall, tHolder, tFind, tFindNone, pSmall, pHolder, pFind;
  for (int r = 0; r < rounds + 1; ++r) {
    double s = runSeconds({ss, "-ltnpH"});
    double a = callSeconds([&] { (void)tq::sys::LookupProcessBindings(candidate.pid, 0, "", true); });
    double b = callSeconds([&] { (void)tq::sys::LookupProcessBindings(holder.pid, 0, "", true); });
    double c = callSeconds([&] { (void)tq::sys::FindProcesses("sys_test_listener"); });
    double d = callSeconds([&] { (void)tq::sys::FindProcesses("/usr/sbin/mariadbd"); });
    double e = runSeconds({app, "lookup", std::to_string(candidate.pid)});
    double f = runSeconds({app, "lookup", std::to_string(holder.pid)});
    double g = runSeconds({app, "find", "sys_test_listener"});
    if (r == 0) continue;  // warm-up
    tSs.push_back(s);
    tSmall.push_back(a);
    tHolder.push_back(b);
    tFind.push_back(c);
    tFindNone.push_back(d);
    pSmall.push_back(e);
    pHolder.push_back(f);
    pFind.push_back(g);
  }

  for (Child& c : sleepers) stop(c);
  stop(holder);
  stop(candidate);

  const double base = median(tSs);
  std::printf("\n%-44s %10s %8s %8s\n", "measurement (median of rounds)", "time", "x ss", "goal");
  auto row = [&](const char* what, double t, double goal) {
    bool ok = goal <= 0 || t / base <= goal;
    char goalText[16] = "";
    if (goal > 0) std::snprintf(goalText, sizeof goalText, "<= %.2f", goal);
    std::printf("%-44s %8.3fms %8.4f %8s %s\n", what, t * 1e3, t / base, goalText, goal > 0 ? (ok ? "ok" : "MISSED") : "");
    return ok;
  };
  bool ok = true;
  row("ss -ltnpH (process)", base, 0);
  ok &= row("bindings, candidate ~10 fds (per call)", median(tSmall), 0.05);
  ok &= row("bindings, holder of all sockets (per call)", median(tHolder), 0.15);
  ok &= row("find by name, match (per call)", median(tFind), 0.05);
  ok &= row("find by name, no match (per call)", median(tFindNone), 0.05);
  row("bindings, candidate (process)", median(pSmall), 0);
  row("bindings, holder (process)", median(pHolder), 0);
  row("find by name (process)", median(pFind), 0);
  std::printf("\n%s\n", ok ? "all goals met" : "GOALS MISSED");
  return ok ? 0 : 2;
}

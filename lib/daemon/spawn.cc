#include "lib/daemon/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/daemon/affinity.h"

extern char** environ;

namespace tq::daemon {

namespace {

// What the child reports through the status pipe when a step fails.
enum class Step : int { kSetsid, kDup, kChdir, kExec };

struct ChildFailure {
  Step step;
  int errnum;
};

const char* stepName(Step step) {
  switch (step) {
    case Step::kSetsid: return "setsid";
    case Step::kDup: return "dup";
    case Step::kChdir: return "chdir";
    case Step::kExec: return "exec";
  }
  return "spawn";
}

// Everything the child touches is prepared here, before fork: between fork
// and exec only async-signal-safe calls are allowed.
struct Prepared {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<int> fds;
  int maxFd = 0;
};

void closeRange(int from, int to, int maxFd) {
  if (from > to) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0u) == 0) return;
#endif
  for (int fd = from; fd <= to && fd < maxFd; ++fd) close(fd);
}

[[noreturn]] void childFail(int statusFd, Step step, int errnum) {
  ChildFailure failure{step, errnum};
  ssize_t unused = write(statusFd, &failure, sizeof failure);
  (void)unused;
  _exit(127);
}

[[noreturn]] void runChild(const SpawnRequest& request, Prepared& p, int statusFd) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
    }
  }

  if (request.newSession && setsid() < 0) childFail(statusFd, Step::kSetsid, errno);

  // Best effort: an agent that cannot get every CPU back still runs.
  RestoreOriginalAffinity();

  const int n = static_cast<int>(p.fds.size());
  // The status pipe and every source below its own target would be
  // overwritten by an earlier dup2, so they move above the table first.
  if (statusFd < n) {
    int moved = fcntl(statusFd, F_DUPFD_CLOEXEC, n);
    if (moved < 0) childFail(statusFd, Step::kDup, errno);
    statusFd = moved;
  }
  for (int i = 0; i < n; ++i) {
    if (p.fds[i] >= 0 && p.fds[i] < i) {
      p.fds[i] = fcntl(p.fds[i], F_DUPFD_CLOEXEC, n);
      if (p.fds[i] < 0) childFail(statusFd, Step::kDup, errno);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (p.fds[i] == i) {
      if (fcntl(i, F_SETFD, 0) != 0) childFail(statusFd, Step::kDup, errno);
    } else if (p.fds[i] >= 0) {
      if (dup2(p.fds[i], i) < 0) childFail(statusFd, Step::kDup, errno);
    } else {
      close(i);
    }
  }
  closeRange(n, statusFd - 1, p.maxFd);
  closeRange(statusFd + 1, ~0u >> 1, p.maxFd);

  if (!request.dir.empty() && chdir(request.dir.c_str()) != 0) childFail(statusFd, Step::kChdir, errno);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  execve(request.path.c_str(), p.argv.data(), p.envp.data());
  childFail(statusFd, Step::kExec, errno);
}

}  // namespace

core::Result<pid_t> SpawnProcess(const SpawnRequest& request) {
  if (request.path.empty()) return core::Fail("exec: empty path");

  Prepared p;
  for (const auto& arg : request.args) p.argv.push_back(const_cast<char*>(arg.c_str()));
  p.argv.push_back(nullptr);
  if (request.env) {
    for (const auto& entry : *request.env) p.envp.push_back(const_cast<char*>(entry.c_str()));
  } else {
    for (char** e = environ; *e != nullptr; ++e) p.envp.push_back(*e);
  }
  p.envp.push_back(nullptr);
  p.fds = request.fds;
  struct rlimit limit {};
  p.maxFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                : (1 << 16);

  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return core::Fail(core::Error::FromErrno("pipe", errno));

  // Signals stay blocked across fork so that no handler of ours runs in the
  // child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) runChild(request, p, status[1]);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(status[1]);
  if (pid < 0) {
    close(status[0]);
    return core::Fail(core::Error::FromErrno("fork", forkErr));
  }

  // The status pipe closes on a successful exec; otherwise it carries the
  // failed step.
  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t r = read(status[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(status[0]);
  if (got == 0) return pid;

  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof failure) return core::Fail("spawn: child ended before exec");
  return core::Fail(core::Error::FromErrno(stepName(failure.step), failure.errnum));
}

}  // namespace tq::daemon

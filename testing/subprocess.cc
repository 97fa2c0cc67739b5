/*
 * Starts child processes for tests, waits for them and gathers their output. Both ways of running
 * go through spawn: RunProcess reads two pipes until both close or the limit passes, while
 * BackgroundProcess sends output to two files that can be read back at any time. A
 * BackgroundProcess stores the exit status once the child is reaped and sends no signal after
 * that. The other helpers handle files, /proc lookups, ports and timed polling.
 */
#include "testing/subprocess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tq::testing {

namespace {

// Starts the program with `out` and `err` as its descriptors 1 and 2,
// /dev/null as 0 and nothing else open.
pid_t spawn(const ProcessSpec& program, int out, int err) {
  std::vector<std::string> env = program.env;
  if (env.empty()) env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> argv, envp;
  for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Nothing the test runner holds open may leak into the program.
    close_range(3, ~0U, 0);
    // The directory changes before execve, so a relative argv[0] resolves against cwd. Status 126
    // marks a failed chdir and 127 a failed execve; _exit skips the exit handlers copied from the
    // parent.
    if (!program.cwd.empty() && chdir(program.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

ProcessResult RunProcess(const ProcessSpec& program) {
  ProcessResult result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
  pid_t pid = spawn(program, outPipe[1], errPipe[1]);
  // The parent drops its write ends because a pipe reports end of file only once every writer has
  // closed it; otherwise the loop below would run until the limit.
  close(outPipe[1]);
  close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + program.limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // The time left is worked out anew each turn, so steady output cannot extend the limit. The
    // cast truncates: 0.9 ms left becomes 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not only POLLIN: a closed pipe may report just POLLHUP, and the
      // read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe can stay in the array while the
        // other is drained.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace tq::testing

#include <fstream>
#include <sstream>
#include <thread>

namespace tq::testing {

BackgroundProcess::BackgroundProcess(const ProcessSpec& program, const std::string& outputDir)
    : outPath_(outputDir + "/stdout"), errPath_(outputDir + "/stderr") {
  int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(program, out, err);
  close(out);
  close(err);
}

BackgroundProcess::~BackgroundProcess() {
  // status_ stays -1 until Wait has reaped the child. Up to then the kernel keeps the pid
  // reserved, so the signal cannot reach an unrelated process given the same number.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

void BackgroundProcess::Signal(int sig) const {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int BackgroundProcess::Wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus = 0;
    pid_t got = waitpid(pid_, &wstatus, WNOHANG);
    if (got == pid_) {
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int AgentPid(const std::string& installDir, const std::string& agent, std::uint64_t host) {
  namespace fs = std::filesystem;
  // The whole cmdline is compared, each argument ending in a NUL: for host 7 the second must be
  // exactly "--host-id=7", so host 70 or an extra argument does not match. A process that has
  // ended meanwhile reads as "" and is passed over.
  const std::string wanted = agent + '\0' + "--host-id=" + std::to_string(host) + '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(entry.path() / "cmdline") != wanted) continue;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.parent_path() == fs::path(installDir)) return std::stoi(name);
  }
  return 0;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0 from the zeroed struct, which makes the kernel choose a free one; getsockname
  // then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advancing by one counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool FiredWithin(const core::Notification& n, std::chrono::milliseconds limit) {
  return n.WaitFor(core::SystemClock(), limit);
}

std::string BackgroundProcess::Stdout() const { return ReadFile(outPath_); }
std::string BackgroundProcess::Stderr() const { return ReadFile(errPath_); }

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The condition is tested before the deadline, so it runs at least once even with a limit of
    // zero.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tq::testing

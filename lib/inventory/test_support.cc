/*
 * Runs a helper program with pipes as its standard input and output, and reads what it prints line
 * by line under a time limit. Child::Start spawns the process and hands its pid and the test's
 * pipe ends to a Child, which owns them until Stop or the destructor releases them. StartListener
 * builds on this by parsing the first line into port numbers.
 */
#include "lib/inventory/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/core/text.h"

extern char** environ;

namespace tq::inventory::testing {

core::Result<Child> Child::Start(const std::string& path, const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies below lose the
  // flag and survive. A child holding in[1] itself would never see its input end.
  if (::pipe2(in, O_CLOEXEC) != 0) return core::Fail(core::Error::FromErrno("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return core::Fail(core::Error::FromErrno("pipe", err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno.
  int err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (err != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return core::Fail(core::Error::FromErrno("spawn " + path, err));
  }
  return Child(pid, in[1], out[0]);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), pending_(std::move(other.pending_)) {
  // With -1 everywhere, the moved-from object's destructor neither closes nor kills anything.
  other.pid_ = -1;
  other.in_ = other.out_ = -1;
}

Child::~Child() { Stop(); }

void Child::Stop() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
  // The guard matters: kill with pid -1 would signal every process the test may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

core::Result<std::string> Child::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Buffered text is searched before the clock is checked, since one read may bring several
    // lines.
    if (size_t eol = pending_.find('\n'); eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Fail("no line from the child in time");
    pollfd p{out_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // On a timeout the loop returns to the deadline check, which reports it.
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return core::Fail("the child's output ended");
    pending_.append(buf, static_cast<size_t>(got));
  }
}

core::Result<Listening> StartListener(const std::string& path, const std::vector<std::string>& args) {
  auto child = Child::Start(path, args);
  if (!child) return core::Fail(child.error());
  auto line = child->ReadLine();
  if (!line) return core::Fail(line.error());
  auto words = core::Split(*line, ' ');
  // The line itself becomes the error, so a child's "unsupported: ..." reaches the caller;
  // returning also destroys the child, which kills it.
  if (words.empty() || words[0] != "ports") return core::Fail(*line);
  Listening l{std::move(*child), {}};
  for (size_t i = 1; i < words.size(); ++i) l.ports.push_back(std::atoi(words[i].c_str()));
  return l;
}

}  // namespace tq::inventory::testing

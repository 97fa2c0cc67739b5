// tq-sample-agent: a stand-in for the service's monitoring agents, for the
// tests and the demo. It honours what the supervisor fixes for every agent
// it runs: it needs --host-id=N, accepts --config-file=..., keeps
// descriptor 3 (the instance lock) open for its whole life, tells on
// descriptor 2 (the supervisor's start-up log) who it is and what it was
// given, ends with status 0 on SIGTERM, and on SIGABRT writes a stack
// trace to descriptor 2 and aborts.
//
// It can be started under any name (argument 0, e.g. tq-mysql-metrics),
// and told to misbehave:
//   --exit-at-once[=STATUS]  exit right after the start-up line (status 0
//                            when none is given)
//   --ignore-term            ignore SIGTERM (only SIGKILL ends it)
//   --crash-after=DURATION   crash after that long (5s, 250ms): a panic
//                            line and a stack trace, then exit status 2
// The same options can be built into a copy of the executable: a last line
// "#tq-sample-agent: OPTIONS" appended to the file is read at start, after
// the command line. The soak suite publishes such copies as releases, so
// that a release (not the supervisor's arguments) decides how it behaves
// and every variant has a digest of its own.
// Bad options: a message on standard error and exit status 2.

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/core/text.h"

namespace {

constexpr int kBadOptions = 2;
constexpr int kCrashStatus = 2;  // as a Go agent that panics
constexpr int kLockFd = 3;

// Written by the SIGABRT handler, which may not allocate: made at start.
std::string abortHeader;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<size_t>(put));
  }
}

void writeStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void onAbort(int) {
  writeAll(STDERR_FILENO, abortHeader);
  writeStack();
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

struct Options {
  std::string name;  // base name of argument 0
  std::optional<std::uint64_t> hostID;
  std::string configFile;
  std::optional<int> exitStatus;
  bool ignoreTerm = false;
  std::optional<tq::core::Duration> crashAfter;
};

[[noreturn]] void badOptions(const std::string& name, const std::string& message) {
  writeAll(STDERR_FILENO, fmt::format("{}: {}\n", name, message));
  ::_exit(kBadOptions);
}

// The options built into the executable: the words after the marker on the
// file's last line, none when there is no such line.
std::vector<std::string> builtInOptions() {
  constexpr std::string_view kMarker = "\n#tq-sample-agent:";
  constexpr off_t kTail = 512;
  std::vector<std::string> words;
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return words;
  std::string tail(kTail, '\0');
  off_t size = ::lseek(fd, 0, SEEK_END);
  off_t from = size > kTail ? size - kTail : 0;
  ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
  ::close(fd);
  if (got <= 0) return words;
  tail.resize(static_cast<size_t>(got));
  auto at = tail.rfind(kMarker);
  if (at == std::string::npos) return words;
  std::string_view rest = std::string_view(tail).substr(at + kMarker.size());
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return words;
}

Options parse(int argc, char** argv) {
  Options o;
  std::string_view arg0 = argc > 0 ? argv[0] : "tq-sample-agent";
  auto slash = arg0.rfind('/');
  o.name = std::string(slash == std::string_view::npos ? arg0 : arg0.substr(slash + 1));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (auto& word : builtInOptions()) args.push_back(std::move(word));
  for (const auto& given : args) {
    std::string_view arg = given;
    auto eq = arg.find('=');
    std::string_view key = arg.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = arg.substr(eq + 1);
    if (key == "--host-id" && value) {
      auto id = tq::core::ParseUint(*value);
      if (!id || value->empty() || value->find_first_not_of("0123456789") != std::string_view::npos)
        badOptions(o.name, fmt::format("bad --host-id {}: want a decimal number", tq::core::Quote(*value)));
      o.hostID = *id;
    } else if (key == "--config-file" && value) {
      o.configFile = std::string(*value);
    } else if (key == "--exit-at-once") {
      o.exitStatus = 0;
      if (value) {
        auto status = tq::core::ParseUint(*value);
        if (!status || *status > 255) badOptions(o.name, fmt::format("bad exit status {}", tq::core::Quote(*value)));
        o.exitStatus = static_cast<int>(*status);
      }
    } else if (key == "--ignore-term" && !value) {
      o.ignoreTerm = true;
    } else if (key == "--crash-after" && value) {
      auto d = tq::core::ParseDuration(*value);
      if (!d || d->count() < 0) badOptions(o.name, fmt::format("bad --crash-after {}", tq::core::Quote(*value)));
      o.crashAfter = *d;
    } else {
      badOptions(o.name, fmt::format("unknown option {}", tq::core::Quote(arg)));
    }
  }
  if (!o.hostID) badOptions(o.name, "--host-id=N is required");
  return o;
}

const char* setOrNot(const char* variable) { return std::getenv(variable) != nullptr ? "set" : "unset"; }

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  const int pid = static_cast<int>(::getpid());

  // An abort must not leave core files wherever the agent happens to run.
  struct rlimit noCore {};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  // A start-up log whose reader has gone must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  abortHeader = fmt::format("{}: SIGABRT: stack trace of tq-sample-agent pid {}:\n", o.name, pid);
  void* warm[1];
  (void)::backtrace(warm, 1);  // loads what backtrace needs before a signal handler uses it
  struct sigaction abortAction {};
  abortAction.sa_handler = onAbort;
  sigemptyset(&abortAction.sa_mask);
  ::sigaction(SIGABRT, &abortAction, nullptr);

  // SIGTERM is taken synchronously below, or ignored when asked.
  sigset_t waitSet;
  sigemptyset(&waitSet);
  if (o.ignoreTerm) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::signal(SIGTERM, SIG_DFL);
    sigaddset(&waitSet, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &waitSet, nullptr);
  }

  // Descriptor 3 is the lock: it is never closed, so the lock lasts as long
  // as the process.
  const bool lockOpen = ::fcntl(kLockFd, F_GETFD) >= 0;
  writeAll(
      STDERR_FILENO,
      fmt::format("{}: started pid={} host-id={} config-file={} fd3={} TQ_LOCK_DIR={} TQ_LOG_DIR={} "
                  "__TQ_SUPERVISOR={}\n",
                  o.name, pid, *o.hostID, o.configFile.empty() ? "none" : o.configFile, lockOpen ? "open" : "closed",
                  setOrNot("TQ_LOCK_DIR"), setOrNot("TQ_LOG_DIR"), setOrNot("__TQ_SUPERVISOR")));
  if (o.exitStatus) return *o.exitStatus;

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> crashAt;
  if (o.crashAfter) crashAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(*o.crashAfter);
  while (true) {
    timespec left{};
    timespec* timeout = nullptr;
    if (crashAt) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*crashAt - Clock::now()).count();
      if (ns < 0) ns = 0;
      left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &left;
    }
    int sig = ::sigtimedwait(&waitSet, nullptr, timeout);
    if (sig == SIGTERM) {
      writeAll(STDERR_FILENO, fmt::format("{}: pid {} got SIGTERM, exiting\n", o.name, pid));
      return 0;
    }
    if (sig < 0 && errno == EAGAIN) {
      writeAll(STDERR_FILENO,
               fmt::format("panic: {} crashing after {} as asked\n\n", o.name, tq::core::DurationText(*o.crashAfter)));
      writeAll(STDERR_FILENO, fmt::format("stack trace of tq-sample-agent pid {}:\n", pid));
      writeStack();
      ::_exit(kCrashStatus);
    }
  }
}

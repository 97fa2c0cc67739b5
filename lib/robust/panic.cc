#include "lib/robust/panic.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/log/log.h"

namespace tq::robust {
namespace {

constexpr int kMaxFrames = 64;

// "binary(_ZN2tq3fooEv+0x1f) [0x4011]" → "binary(tq::foo()+0x1f) [0x4011]".
std::string demangleFrame(std::string_view frame) {
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(frame);
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !name) return std::string(frame);
  return fmt::format("{}{}{}", frame.substr(0, open + 1), name.get(), frame.substr(plus));
}

// A FATAL line that always carries the pid, written unless logging is off.
void logFatal(std::string_view text, const log::SourceLocation& loc) {
  if (!log::Enabled(log::LogLevel::Fatal)) return;
  log::Output(fmt::format("[{}] pid[{}] {}", log::String(log::LogLevel::Fatal), ::getpid(), text), loc);
}

}  // namespace

std::string PanicText(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

__attribute__((noinline)) std::string StackTrace(int skip) {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  // Start at our caller, found by its return address: sanitizers put their
  // own frames in front of ours.
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == __builtin_return_address(0)) {
      first = i;
      break;
    }
  }
  first += skip > 0 ? skip : 0;
  std::string out;
  for (int i = first; i < n; ++i) {
    if (!out.empty()) out += '\n';
    std::string frame = symbols ? demangleFrame(symbols.get()[i]) : fmt::format("[{}]", frames[i]);
    fmt::format_to(std::back_inserter(out), "#{} {}", i - first, frame);
  }
  return out;
}

namespace {

// One thread's answer to a stack request.
struct stackSlot {
  std::atomic<bool> done{false};
  pid_t tid = 0;
  int depth = 0;
  void* frames[kMaxFrames];
};
struct stackRequest {
  std::vector<stackSlot> slots;
  std::atomic<size_t> next{0};
  explicit stackRequest(size_t n) : slots(n) {}
};
// The request being answered; null between requests, so that a signal
// arriving late finds nothing to write into.
std::atomic<stackRequest*> currentRequest{nullptr};

void recordStack(int) {
  const int saved = errno;
  if (stackRequest* r = currentRequest.load()) {
    size_t i = r->next.fetch_add(1);
    if (i < r->slots.size()) {
      stackSlot& slot = r->slots[i];
      slot.tid = static_cast<pid_t>(::syscall(SYS_gettid));
      slot.depth = ::backtrace(slot.frames, kMaxFrames);
      slot.done = true;
    }
  }
  errno = saved;
}

std::vector<pid_t> threadIDs() {
  std::vector<pid_t> tids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return tids;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return tids;
}

}  // namespace

std::string AllThreadStacks(std::chrono::milliseconds wait) {
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);
  const int sig = SIGRTMIN + 3;
  static std::once_flag installed;
  std::call_once(installed, [sig] {
    void* warm[1];
    (void)::backtrace(warm, 1);  // loads the unwinder outside any handler
    struct sigaction sa {};
    sa.sa_handler = recordStack;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Kept for the life of the process: a late signal must never meet the
    // default action, which ends the process.
    ::sigaction(sig, &sa, nullptr);
  });

  const std::vector<pid_t> tids = threadIDs();
  stackRequest request(tids.size());
  currentRequest = &request;
  const pid_t pid = ::getpid();
  for (pid_t tid : tids) (void)::syscall(SYS_tgkill, pid, tid, sig);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (request.next.load() < tids.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  currentRequest = nullptr;
  // A handler that took a slot just before may still be writing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::string out;
  std::vector<pid_t> answered;
  for (auto& slot : request.slots) {
    if (!slot.done) continue;
    answered.push_back(slot.tid);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(slot.frames, slot.depth), &std::free);
    fmt::format_to(std::back_inserter(out), "thread {}:\n", slot.tid);
    // Frames 0 and 1 are the handler and the signal trampoline.
    for (int i = 2; i < slot.depth; ++i) {
      std::string frame = symbols ? demangleFrame(symbols.get()[i]) : fmt::format("[{}]", slot.frames[i]);
      fmt::format_to(std::back_inserter(out), "#{} {}\n", i - 2, frame);
    }
  }
  for (pid_t tid : tids) {
    if (std::find(answered.begin(), answered.end(), tid) == answered.end()) {
      fmt::format_to(std::back_inserter(out), "thread {}: (no answer)\n", tid);
    }
  }
  return out;
}

namespace {

// Ends the process whatever its threads are doing: the report below may
// block for ever on a stuck log.
void armPanicWatchdog() {
  struct sigaction action {};
  action.sa_handler = [](int) { ::_exit(kPanicExitStatus); };
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  (void)::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  (void)::alarm(static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(kPanicWatchdog).count()));
}

}  // namespace

void CatchPanic(const std::exception_ptr& panic, const log::SourceLocation& loc) {
  if (!panic) return;
  armPanicWatchdog();
  logFatal(fmt::format("PANIC: {} {}\n", PanicText(panic), StackTrace(1)), loc);
  log::Exit(kPanicExitStatus);
}

void InstallTerminateHandler() {
  std::set_terminate([] {
    if (auto panic = std::current_exception()) CatchPanic(panic);
    std::abort();
  });
}

}  // namespace tq::robust

#include "lib/robust/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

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

void CatchPanic(const std::exception_ptr& panic, core::Clock& clock, const log::SourceLocation& loc) {
  if (!panic) return;
  std::thread([&clock] {
    clock.Sleep(kPanicWatchdog);
    log::Exit(kPanicExitStatus);
  }).detach();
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

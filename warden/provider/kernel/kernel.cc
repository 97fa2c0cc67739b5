/*
 * Turns a kernel release string into a comparable version and derives from it whether the kernel
 * is supported and whether the fork lock has to be a real mutex. SetRelease stores the result for
 * Current. The default table's functions read the shared flag at each call, so tables made before
 * SetRelease follow it too.
 */
#include "warden/provider/kernel/kernel.h"

#include <atomic>
#include <mutex>

#include "lib/core/text.h"

namespace tq::warden::provider::kernel {
namespace {
State& state() {
  static State s;
  return s;
}
std::mutex& forkMutex() {
  static std::mutex mu;
  return mu;
}
std::atomic<bool>& forkLockIsMutex() {
  static std::atomic<bool> on{false};
  return on;
}
}  // namespace

Version ParseRelease(std::string_view release) {
  size_t end = 0;
  while (end < release.size() && (release[end] == '.' || (release[end] >= '0' && release[end] <= '9'))) ++end;
  std::string_view prefix = release.substr(0, end);
  while (!prefix.empty() && prefix.back() == '.') prefix.remove_suffix(1);
  Version v;
  if (prefix.empty()) return v;
  // "4.0.0-rc1" leaves the prefix "4.0.0" and ends as {4}; "3..2" has an empty part and gives the
  // empty version.
  for (const auto& part : core::Split(prefix, '.')) {
    if (part.empty()) return {};
    std::uint64_t n = 0;
    for (char c : part) {
      // Checked before multiplying, so n * 10 + 9 cannot wrap.
      if (n > (UINT64_MAX - 9) / 10) return {};
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    v.push_back(n);
  }
  while (!v.empty() && v.back() == 0) v.pop_back();
  return v;
}

bool Less(const Version& a, const Version& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return a.size() < b.size();
}

const References& PlatformReferences() {
#if defined(__FreeBSD__)
  return kFreeBSD;
#else
  return kLinux;
#endif
}

Table Table::Default() {
  return Table{[] {
                 if (forkLockIsMutex()) forkMutex().lock();
               },
               [] {
                 if (forkLockIsMutex()) forkMutex().unlock();
               }};
}

State SetRelease(std::string_view release, const References& refs) {
  State s;
  s.version = ParseRelease(release);
  // An empty version is smaller than either reference, so a release that does not parse counts as
  // unsupported and turns the mutex on.
  s.supported = !Less(s.version, refs.supported);
  s.forkLockIsMutex = Less(s.version, refs.closeOnExec);
  // Only ever switched on, and before any task spawns a process.
  if (s.forkLockIsMutex) forkLockIsMutex() = true;
  state() = s;
  return s;
}

State Current() { return state(); }

}  // namespace tq::warden::provider::kernel

#pragma once
// The `kernel` table: the running kernel's version, whether it is
// supported, and the fork-lock pair that serialises descriptor creation with
// process spawning on kernels that ignore close-on-exec at open.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::warden::provider::kernel {

using Version = std::vector<std::uint64_t>;

// The longest prefix of digits and dots, split at the dots, trailing zero
// components dropped; empty when a part does not parse.
Version ParseRelease(std::string_view release);
// Component-wise; a proper prefix is smaller.
bool Less(const Version& a, const Version& b);

// Per-platform references: the oldest supported kernel, and the first one
// that honours close-on-exec at open.
struct References {
  Version supported;
  Version closeOnExec;
};
inline const References kFreeBSD{{8, 0}, {8, 3}};
inline const References kLinux{{3, 2}, {2, 6, 27}};
const References& PlatformReferences();

struct Table {
  std::function<void()> ForkLock;
  std::function<void()> ForkUnlock;

  // The process's fork lock: a real mutex once SetRelease found a kernel
  // that ignores close-on-exec at open, else nothing.
  static Table Default();
};

struct State {
  Version version;
  bool supported = false;
  bool forkLockIsMutex = false;
};
// Parses the release once, early in start-up: records the version and
// whether it is supported, and turns the default fork lock into a real
// mutex on kernels older than the close-on-exec reference.
State SetRelease(std::string_view release, const References& refs = PlatformReferences());
// What SetRelease recorded (a default State before it ran).
State Current();

}  // namespace tq::warden::provider::kernel

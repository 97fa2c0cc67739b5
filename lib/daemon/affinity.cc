#include "lib/daemon/affinity.h"

#include <sched.h>

#include <atomic>
#include <cerrno>

namespace tq::daemon {

namespace {

// The original set, allocated once and never freed: a child may read it at
// any time between fork and exec.
std::atomic<cpu_set_t*> savedSet{nullptr};
std::atomic<size_t> savedSize{0};

// Machines with more CPUs than a cpu_set_t holds make sched_getaffinity fail
// with EINVAL, so the set grows until the kernel's mask fits.
cpu_set_t* readAffinity(size_t& size, int& err) {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) {
      err = ENOMEM;
      return nullptr;
    }
    size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) return set;
    err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return nullptr;
  }
  return nullptr;
}

}  // namespace

core::Status LimitToOneProcessor() {
  size_t size = 0;
  int err = 0;
  cpu_set_t* current = readAffinity(size, err);
  if (current == nullptr) return core::Fail(core::Error::FromErrno("sched_getaffinity", err));

  int highest = -1;
  for (int cpu = static_cast<int>(size * 8) - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET_S(cpu, size, current)) {
      highest = cpu;
      break;
    }
  }
  if (highest < 0) {
    CPU_FREE(current);
    return core::Fail("sched_getaffinity: empty CPU set");
  }

  cpu_set_t* one = CPU_ALLOC(size * 8);
  if (one == nullptr) {
    CPU_FREE(current);
    return core::Fail(core::Error::FromErrno("CPU_ALLOC", ENOMEM));
  }
  CPU_ZERO_S(size, one);
  CPU_SET_S(highest, size, one);
  int rc = sched_setaffinity(0, size, one);
  err = errno;
  CPU_FREE(one);
  if (rc != 0) {
    CPU_FREE(current);
    return core::Fail(core::Error::FromErrno("sched_setaffinity", err));
  }

  // Only the first call remembers: a later one would see the confined set.
  if (savedSet.load() == nullptr) {
    savedSize.store(size);
    savedSet.store(current);
  } else {
    CPU_FREE(current);
  }
  return core::Ok();
}

int RestoreOriginalAffinity() {
  cpu_set_t* set = savedSet.load();
  if (set == nullptr) return 0;
  return sched_setaffinity(0, savedSize.load(), set) == 0 ? 0 : errno;
}

}  // namespace tq::daemon

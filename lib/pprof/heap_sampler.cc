#include "lib/pprof/heap_sampler.h"

#include <execinfo.h>
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "lib/pprof/profile.h"

namespace tq::pprof::heap {
namespace {

constexpr int kMaxDepth = 64;
// Distinct stacks and live sampled allocations a recording holds; both
// tables use open addressing, so they are kept at most half full.
constexpr std::size_t kStackSlots = 8192;
constexpr std::size_t kMaxStacks = kStackSlots / 2;
constexpr int kLiveBits = 15;
constexpr std::size_t kLiveSlots = std::size_t{1} << kLiveBits;
constexpr std::size_t kMaxLive = kLiveSlots / 2;

struct StackEntry {
  std::uint64_t hash;  // 0: empty
  int depth;
  std::uintptr_t pcs[kMaxDepth];
  double allocObjects, allocBytes, inuseObjects, inuseBytes;
};

struct LiveEntry {
  std::uintptr_t address;  // 0: empty
  std::uint64_t size;
  std::uint32_t stack;
};

struct Tables {
  StackEntry stacks[kStackSlots];
  LiveEntry live[kLiveSlots];
  std::size_t stackCount;
  std::size_t liveCount;
};

// Everything below is guarded by gLock, except the two hints the
// allocation paths read without it.
std::atomic<std::int64_t> gRate{0};
std::atomic<bool> gTracking{false};
std::atomic_flag gLock = ATOMIC_FLAG_INIT;
Tables* gTables = nullptr;
std::int64_t gTablesRate = 0;
std::uint64_t gDropped = 0;

// A spin lock: a mutex could allocate on first use on some systems, and
// these paths run inside operator new.
class Locked {
 public:
  Locked() {
    while (gLock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~Locked() { gLock.clear(std::memory_order_release); }
};

// Per thread: bytes left before the next sample, the random state drawing
// the distances, and whether the thread is inside the sampler already (its
// own allocations are not sampled).
thread_local std::int64_t tBytesUntilSample = 0;
thread_local std::uint64_t tRandom = 0;
thread_local bool tInside = false;

std::uint64_t nextRandom() {
  if (tRandom == 0) tRandom = reinterpret_cast<std::uintptr_t>(&tRandom) * 0x9e3779b97f4a7c15ull | 1;
  tRandom ^= tRandom << 13;
  tRandom ^= tRandom >> 7;
  tRandom ^= tRandom << 17;
  return tRandom;
}

// Exponentially distributed with mean `rate`: the gaps of a Poisson process
// over allocated bytes.
std::int64_t nextSampleDistance(std::int64_t rate) {
  const double uniform = (static_cast<double>(nextRandom() >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  const double distance = -std::log(uniform) * static_cast<double>(rate);
  return distance < 1 ? 1 : static_cast<std::int64_t>(std::min(distance, 1e15));
}

double weightOf(std::uint64_t size, std::int64_t rate) {
  const double chance = 1 - std::exp(-static_cast<double>(size) / static_cast<double>(rate));
  return chance > 0 ? 1 / chance : 1;
}

std::uint64_t hashStack(const std::uintptr_t* pcs, int depth) {
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < depth; ++i) h = (h ^ pcs[i]) * 1099511628211ull;
  return h == 0 ? 1 : h;
}

std::size_t liveSlotOf(std::uintptr_t address) { return (address >> 4) * 0x9e3779b97f4a7c15ull >> (64 - kLiveBits); }

// Under gLock.
void recordAllocation(std::uintptr_t address, std::uint64_t size, const std::uintptr_t* pcs, int depth) {
  Tables& t = *gTables;
  const std::uint64_t hash = hashStack(pcs, depth);
  std::size_t s = hash % kStackSlots;
  while (t.stacks[s].hash != 0 &&
         (t.stacks[s].hash != hash || t.stacks[s].depth != depth ||
          std::memcmp(t.stacks[s].pcs, pcs, sizeof(std::uintptr_t) * static_cast<std::size_t>(depth)) != 0))
    s = (s + 1) % kStackSlots;
  if (t.stacks[s].hash == 0) {
    if (t.stackCount >= kMaxStacks || t.liveCount >= kMaxLive) {
      ++gDropped;
      return;
    }
    ++t.stackCount;
    t.stacks[s].hash = hash;
    t.stacks[s].depth = depth;
    std::memcpy(t.stacks[s].pcs, pcs, sizeof(std::uintptr_t) * static_cast<std::size_t>(depth));
  } else if (t.liveCount >= kMaxLive) {
    ++gDropped;
    return;
  }
  const double weight = weightOf(size, gTablesRate);
  StackEntry& stack = t.stacks[s];
  stack.allocObjects += weight;
  stack.allocBytes += weight * static_cast<double>(size);
  stack.inuseObjects += weight;
  stack.inuseBytes += weight * static_cast<double>(size);
  std::size_t l = liveSlotOf(address);
  while (t.live[l].address != 0) l = (l + 1) % kLiveSlots;
  t.live[l] = {address, size, static_cast<std::uint32_t>(s)};
  ++t.liveCount;
}

// Under gLock. Linear probing with backward-shift deletion, so frees leave
// no tombstones behind and lookups stay short.
void forgetAllocation(std::uintptr_t address) {
  Tables& t = *gTables;
  std::size_t l = liveSlotOf(address);
  while (t.live[l].address != address) {
    if (t.live[l].address == 0) return;
    l = (l + 1) % kLiveSlots;
  }
  const LiveEntry gone = t.live[l];
  const double weight = weightOf(gone.size, gTablesRate);
  StackEntry& stack = t.stacks[gone.stack];
  stack.inuseObjects -= weight;
  stack.inuseBytes -= weight * static_cast<double>(gone.size);
  std::size_t hole = l;
  for (std::size_t next = (hole + 1) % kLiveSlots; t.live[next].address != 0; next = (next + 1) % kLiveSlots) {
    const std::size_t home = liveSlotOf(t.live[next].address);
    // Move the entry back into the hole unless its home lies between the
    // hole and where it sits (cyclically).
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    t.live[hole] = t.live[next];
    hole = next;
  }
  t.live[hole] = {};
  --t.liveCount;
}

[[gnu::noinline]] void sampleAllocation(void* address, std::size_t size) {
  tBytesUntilSample -= static_cast<std::int64_t>(size);
  if (tBytesUntilSample > 0 || tInside) return;
  tInside = true;
  const std::int64_t rate = gRate.load(std::memory_order_relaxed);
  tBytesUntilSample = nextSampleDistance(rate > 0 ? rate : kDefaultSamplingRate);
  // Two frames belong to the sampler: this function and operator new.
  void* frames[kMaxDepth + 2];
  const int n = backtrace(frames, kMaxDepth + 2);
  if (n > 2) {
    std::uintptr_t pcs[kMaxDepth];
    for (int i = 2; i < n; ++i) pcs[i - 2] = reinterpret_cast<std::uintptr_t>(frames[i]);
    Locked lock;
    if (gTables != nullptr && gTracking.load(std::memory_order_relaxed))
      recordAllocation(reinterpret_cast<std::uintptr_t>(address), size, pcs, n - 2);
  }
  tInside = false;
}

[[gnu::noinline]] void noteFree(void* address) {
  Locked lock;
  if (gTables != nullptr && gTracking.load(std::memory_order_relaxed))
    forgetAllocation(reinterpret_cast<std::uintptr_t>(address));
}

void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateSampled(std::size_t size) {
  void* p = allocate(size);
  if (gRate.load(std::memory_order_relaxed) > 0) [[unlikely]]
    sampleAllocation(p, size);
  return p;
}

void* allocateSampledNoThrow(std::size_t size) noexcept {
  try {
    return allocateSampled(size);
  } catch (...) {
    return nullptr;
  }
}

void release(void* p) noexcept {
  if (p != nullptr && gTracking.load(std::memory_order_relaxed)) [[unlikely]]
    noteFree(p);
  std::free(p);
}

}  // namespace

std::int64_t SetSamplingRate(std::int64_t rate) {
  if (rate < 0) rate = 0;
  Tables* released = nullptr;
  std::size_t bytes = sizeof(Tables);
  void* fresh = nullptr;
  if (rate > 0) {
    // Untouched pages cost nothing: a recording of a quiet interval stays
    // small.
    fresh = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (fresh == MAP_FAILED) fresh = nullptr;
  }
  std::int64_t previous;
  {
    Locked lock;
    previous = gRate.load();
    released = gTables;
    gTables = static_cast<Tables*>(fresh);
    gTablesRate = rate;
    gDropped = 0;
    gTracking.store(gTables != nullptr);
    gRate.store(gTables != nullptr ? rate : 0);
  }
  // Every path into the tables checks gTables under the lock, so none can
  // be using the old ones now.
  if (released != nullptr) ::munmap(released, bytes);
  return previous;
}

std::uint64_t Dropped() {
  Locked lock;
  return gDropped;
}

std::string Profile(std::int64_t startUnixNanos, std::int64_t durationNanos) {
  std::vector<StackEntry> entries;
  std::int64_t rate = 0;
  // Allocating under the lock could sample into it: room is made first,
  // and this thread's own allocations are not sampled meanwhile.
  const bool wasInside = tInside;
  tInside = true;
  std::size_t stacks = 0;
  {
    Locked lock;
    if (gTables != nullptr) stacks = gTables->stackCount;
  }
  entries.resize(std::min(stacks + 64, kMaxStacks));
  std::size_t count = 0;
  {
    Locked lock;
    rate = gTablesRate;
    if (gTables != nullptr) {
      for (const auto& e : gTables->stacks)
        if (e.hash != 0 && count < entries.size()) entries[count++] = e;
    }
  }
  entries.resize(count);
  ProfileBuilder profile(
      {{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}},
      {"space", "bytes"}, rate);
  profile.SetTime(startUnixNanos, durationNanos);
  for (const auto& e : entries) {
    const std::int64_t values[] = {std::llround(e.allocObjects), std::llround(e.allocBytes),
                                   std::llround(std::max(0.0, e.inuseObjects)),
                                   std::llround(std::max(0.0, e.inuseBytes))};
    // The innermost frame is operator new's caller: a return address too.
    profile.AddSample(std::span(e.pcs, static_cast<std::size_t>(e.depth)), values, Leaf::kReturnAddress);
  }
  auto symbols = Symbolizer::ForThisProcess();
  std::string out = profile.Encode(symbols);
  tInside = wasInside;
  return out;
}

}  // namespace tq::pprof::heap

// The program's allocations go through the sampler. The aligned forms stay
// the library's: nothing here samples them, and they are paired with their
// own deletes.
void* operator new(std::size_t size) { return tq::pprof::heap::allocateSampled(size); }
void* operator new[](std::size_t size) { return tq::pprof::heap::allocateSampled(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tq::pprof::heap::allocateSampledNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tq::pprof::heap::allocateSampledNoThrow(size);
}
void operator delete(void* p) noexcept { tq::pprof::heap::release(p); }
void operator delete[](void* p) noexcept { tq::pprof::heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { tq::pprof::heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { tq::pprof::heap::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tq::pprof::heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tq::pprof::heap::release(p); }

#include "lib/pprof/cpu_sampler.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "lib/pprof/profile.h"

namespace tq::pprof {

constexpr int kMaxCpuDepth = 64;

// One recorded stack; `depth` is published last, so a reader that sees it
// non-zero sees the addresses too.
struct CpuSlot {
  int depth;
  std::uintptr_t pcs[kMaxCpuDepth];
};

// Memory the signal handler writes into: taken before the timer starts,
// so the handler never allocates.
struct CpuRecording {
  CpuSlot* slots = nullptr;
  std::size_t capacity = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> dropped{0};
};

namespace {

// The one recording the handler may write into, and the handlers still in
// it: the recording is released only once no handler can be using it.
std::atomic<CpuRecording*> gCpuRecording{nullptr};
std::atomic<int> gInHandler{0};
std::atomic<bool> gActive{false};
struct sigaction gPreviousAction;

std::uintptr_t interruptedPc(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void record(CpuRecording& r, const void* context) {
  const std::size_t index = r.next.fetch_add(1, std::memory_order_relaxed);
  if (index >= r.capacity) {
    r.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The unwinder walks through this handler and the kernel's signal frame
  // first; the stack of interest starts at the interrupted address.
  void* frames[kMaxCpuDepth + 8];
  const int n = backtrace(frames, kMaxCpuDepth + 8);
  const std::uintptr_t pc = interruptedPc(context);
  CpuSlot& slot = r.slots[index];
  int depth = 0;
  int first = 0;
  while (first < n && reinterpret_cast<std::uintptr_t>(frames[first]) != pc) ++first;
  if (first == n) {
    if (pc != 0) slot.pcs[depth++] = pc;
  } else {
    for (int i = first; i < n && depth < kMaxCpuDepth; ++i)
      slot.pcs[depth++] = reinterpret_cast<std::uintptr_t>(frames[i]);
  }
  std::atomic_ref<int>(slot.depth).store(depth, std::memory_order_release);
}

void onProfilingSignal(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  gInHandler.fetch_add(1);
  if (CpuRecording* r = gCpuRecording.load()) record(*r, context);
  gInHandler.fetch_sub(1);
  errno = savedErrno;
}

core::Error failure(const char* what) { return core::Error::FromErrno(what, errno); }

}  // namespace

core::Result<std::unique_ptr<CpuSampler>> CpuSampler::Start(std::size_t capacity) {
  if (capacity == 0) return core::Fail("cpu profiling needs room for at least one sample");
  if (gActive.exchange(true)) return core::Fail("cpu profiling already in use");
  std::unique_ptr<CpuSampler> sampler(new CpuSampler());
  // Untouched pages of the mapping cost nothing; an idle interval fills few.
  void* memory = ::mmap(nullptr, capacity * sizeof(CpuSlot), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    auto error = failure("mmap");
    gActive.store(false);
    return core::Fail(error);
  }
  sampler->recording_ = new CpuRecording();
  sampler->recording_->slots = static_cast<CpuSlot*>(memory);
  sampler->recording_->capacity = capacity;
  // The first unwind in a process loads the unwinder; do that here rather
  // than inside the signal handler.
  void* warm[2];
  (void)backtrace(warm, 2);
  gCpuRecording.store(sampler->recording_);
  sampler->running_ = true;

  struct sigaction action {};
  action.sa_sigaction = onProfilingSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPROF, &action, &gPreviousAction) != 0) {
    auto error = failure("sigaction");
    gCpuRecording.store(nullptr);
    sampler->running_ = false;
    return core::Fail(error);
  }
  itimerval timer{};
  timer.it_interval.tv_usec = 1000000 / kCpuSamplesPerSecond;
  timer.it_value = timer.it_interval;
  if (::setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
    auto error = failure("setitimer");
    sampler->halt();
    return core::Fail(error);
  }
  return sampler;
}

void CpuSampler::halt() {
  if (!running_) return;
  running_ = false;
  itimerval off{};
  (void)::setitimer(ITIMER_PROF, &off, nullptr);
  // Ignoring the signal discards one already pending, which the default
  // action would turn into the end of the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPROF, &ignore, nullptr);
  (void)::sigaction(SIGPROF, &gPreviousAction, nullptr);
  gCpuRecording.store(nullptr);
  // A handler that loaded the recording before the store may still be
  // writing; handlers run for microseconds.
  while (gInHandler.load() != 0) std::this_thread::yield();
}

CpuSampler::~CpuSampler() {
  halt();
  if (recording_ == nullptr) return;
  ::munmap(recording_->slots, recording_->capacity * sizeof(CpuSlot));
  delete recording_;
  gActive.store(false);
}

std::uint64_t CpuSampler::Dropped() const {
  return recording_ == nullptr ? 0 : recording_->dropped.load(std::memory_order_relaxed);
}

std::string CpuSampler::Stop(std::int64_t startUnixNanos, std::int64_t durationNanos) {
  halt();
  constexpr std::int64_t kPeriod = 1000000000 / kCpuSamplesPerSecond;
  ProfileBuilder profile({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, kPeriod);
  profile.SetTime(startUnixNanos, durationNanos);
  const std::size_t used = std::min(recording_->next.load(), recording_->capacity);
  const std::int64_t values[] = {1, kPeriod};
  for (std::size_t i = 0; i < used; ++i) {
    const CpuSlot& slot = recording_->slots[i];
    const int depth = std::atomic_ref<int>(const_cast<int&>(slot.depth)).load(std::memory_order_acquire);
    if (depth > 0) profile.AddSample(std::span(slot.pcs, static_cast<std::size_t>(depth)), values, Leaf::kExact);
  }
  auto symbols = Symbolizer::ForThisProcess();
  return profile.Encode(symbols);
}

}  // namespace tq::pprof

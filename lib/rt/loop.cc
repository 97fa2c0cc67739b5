/*
 * Runs callbacks for readable descriptors, posted functions and timers on one thread. Run turns
 * the nearest deadline into an epoll timeout and calls pass, which waits, dispatches each event by
 * its key and then runs the timers that are due. inboxMu_ guards only the posted functions;
 * watches and timers have no lock and rely on the loop's thread. Callbacks may add or drop handles
 * while a pass is under way, so the code looks ids up again just before each call.
 */
#include "lib/rt/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace tq::rt {
namespace {

// The inbox's entry in epoll; watches count from 1.
constexpr std::uint64_t kInboxKey = 0;
// Descriptors beyond these 16 are not lost: the watches are level-triggered, so a later wait
// reports them.
constexpr int kEventsPerWait = 16;

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // Drops the timer held so far; without the self-check above, assigning a handle to itself
    // would cancel its own timer.
    Cancel();
    loop_ = other.loop_;
    id_ = other.id_;
    other.loop_ = nullptr;
  }
  return *this;
}

void Timer::Cancel() {
  if (loop_ == nullptr) return;
  loop_->cancelTimer(id_);
  loop_ = nullptr;
}

// Asks the loop because the handle keeps its pointer after the timer has fired.
bool Timer::Pending() const { return loop_ != nullptr && loop_->timerPending(id_); }

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    Cancel();
    loop_ = other.loop_;
    id_ = other.id_;
    fd_ = other.fd_;
    other.loop_ = nullptr;
  }
  return *this;
}

void Watch::Cancel() {
  if (loop_ == nullptr) return;
  loop_->unwatch(id_, fd_);
  loop_ = nullptr;
}

core::Result<std::unique_ptr<Loop>> Loop::Make(core::Clock& clock) {
  core::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.Valid()) return core::Fail(core::Error::FromErrno("epoll_create1", errno));
  // Nonblocking, so that the read in runInbox returns at once even when the counter is zero.
  core::UniqueFd inbox(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inbox.Valid()) return core::Fail(core::Error::FromErrno("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kInboxKey;
  if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, inbox.Get(), &ev) != 0)
    return core::Fail(core::Error::FromErrno("epoll_ctl", errno));
  return std::unique_ptr<Loop>(new Loop(clock, std::move(epoll), std::move(inbox)));
}

Loop::Loop(core::Clock& clock, core::UniqueFd epoll, core::UniqueFd inbox)
    : clock_(clock), epoll_(std::move(epoll)), inbox_(std::move(inbox)) {}

Loop::~Loop() = default;

void Loop::Post(Callback fn) {
  bool wake;
  {
    std::lock_guard lock(inboxMu_);
    // Decided under the lock: only the post that finds the inbox empty writes. Three posts before
    // the loop wakes make one write.
    wake = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  // One write per batch: the loop takes the whole batch when it wakes.
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(inbox_.Get(), &one, sizeof one);
  }
}

void Loop::Stop() {
  // Set before the write, so the thread that wakes sees it. Nothing clears it, so a later Run
  // returns at once.
  stop_.store(true);
  const std::uint64_t one = 1;
  (void)!::write(inbox_.Get(), &one, sizeof one);
}

core::Result<Watch> Loop::WatchFd(int fd, Callback onReady) {
  const std::uint64_t id = nextId_++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  // Registered first, so a failure leaves no callback behind.
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    return core::Fail(core::Error::FromErrno("epoll_ctl", errno));
  watches_.emplace(id, std::move(onReady));
  return Watch(this, id, fd);
}

void Loop::unwatch(std::uint64_t id, int fd) {
  // An event for this id may already be in the array of the current pass; with the callback gone,
  // pass skips it.
  watches_.erase(id);
  (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

Timer Loop::At(core::TimePoint when, Callback fn) {
  const std::uint64_t id = nextId_++;
  // timers_ is sorted by deadline and then id, so ties run in the order they were set. timerDue_
  // leads from an id back to that key; both must change together.
  timers_.emplace(TimerKey{when, id}, std::move(fn));
  timerDue_.emplace(id, when);
  return Timer(this, id);
}

Timer Loop::After(core::Duration d, Callback fn) { return At(clock_.Now() + d, std::move(fn)); }

Timer Loop::EverySecond(SecondCallback fn) {
  const std::uint64_t id = nextId_++;
  seconds_.emplace(id, std::move(fn));
  armSeconds();
  return Timer(this, id);
}

void Loop::armSeconds() {
  if (seconds_.empty()) {
    nextSecond_.reset();
  } else if (!nextSecond_) {
    // Strictly after now: a tick on the second that just ran is not run again.
    const auto since = clock_.Now().time_since_epoch();
    // At 10.25s this gives 11s, and at exactly 10s also 11s.
    nextSecond_ = core::TimePoint(std::chrono::floor<std::chrono::seconds>(since) + std::chrono::seconds(1));
  }
}

void Loop::cancelTimer(std::uint64_t id) {
  // Ids come from one counter, so an id is either a timer or a subscription. One that has already
  // fired is in neither map, and erasing it does nothing.
  if (auto due = timerDue_.find(id); due != timerDue_.end()) {
    timers_.erase(TimerKey{due->second, id});
    timerDue_.erase(due);
    return;
  }
  seconds_.erase(id);
  armSeconds();
}

bool Loop::timerPending(std::uint64_t id) const { return timerDue_.count(id) > 0 || seconds_.count(id) > 0; }

std::optional<core::TimePoint> Loop::NextDeadline() const {
  std::optional<core::TimePoint> next = nextSecond_;
  if (!timers_.empty() && (!next || timers_.begin()->first.first < *next)) next = timers_.begin()->first.first;
  return next;
}

void Loop::Run() {
  runner_.store(std::this_thread::get_id());
  struct leave {
    std::atomic<std::thread::id>& runner;
    // Runs on an exception too, so InLoop does not stay true for a thread that has left.
    ~leave() { runner.store(std::thread::id()); }
  } left{runner_};
  while (!stop_.load()) {
    // Without a deadline epoll waits until a descriptor or the inbox wakes it.
    int timeoutMs = -1;
    if (auto next = NextDeadline()) {
      const core::Duration left = *next - clock_.Now();
      if (left <= core::Duration::zero()) {
        timeoutMs = 0;
      } else {
        // Rounded up: waking a little late is harmless, early costs a pass.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
      }
    }
    (void)pass(timeoutMs);
  }
}

std::size_t Loop::RunReady() { return pass(0); }

std::size_t Loop::pass(int timeoutMs) {
  epoll_event events[kEventsPerWait];
  // On failure, such as a signal, n is -1: no event is handled, but due timers still run.
  const int n = ::epoll_wait(epoll_.Get(), events, kEventsPerWait, timeoutMs);
  if (timeoutMs != 0) ++wakes_;
  std::size_t ran = 0;
  for (int i = 0; i < n && !stop_.load(); ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == kInboxKey) {
      ran += runInbox();
      continue;
    }
    // Dropped by an earlier callback of this pass: nothing to run.
    auto found = watches_.find(key);
    if (found == watches_.end()) continue;
    // A copy: the callback may drop its own watch.
    Callback fn = found->second;
    fn();
    ++ran;
  }
  if (!stop_.load()) ran += runTimers();
  return ran;
}

std::size_t Loop::runInbox() {
  // The value is not used; reading resets the counter, which would otherwise keep the inbox
  // readable. It must come before the swap: a post between swap and read would have its wake-up
  // erased.
  std::uint64_t count;
  (void)!::read(inbox_.Get(), &count, sizeof count);
  std::vector<Callback> batch;
  {
    std::lock_guard lock(inboxMu_);
    // Taking the whole batch lets callbacks run without the lock, so they can call Post; what they
    // add waits for the next pass.
    batch.swap(posted_);
  }
  std::size_t ran = 0;
  for (auto& fn : batch) {
    if (stop_.load()) break;
    fn();
    ++ran;
  }
  return ran;
}

std::size_t Loop::runTimers() {
  const core::TimePoint now = clock_.Now();
  std::size_t ran = 0;
  // Only what was due when the pass began: a timer set for "now" by a
  // callback of this pass runs in the next one, so a pass always ends.
  std::vector<std::uint64_t> due;
  for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now; ++it) due.push_back(it->first.second);
  const bool second = nextSecond_ && *nextSecond_ <= now;
  for (std::uint64_t id : due) {
    auto at = timerDue_.find(id);
    if (at == timerDue_.end()) continue;  // cancelled meanwhile
    // Both entries go before the call, so the callback sees its timer as no longer pending and can
    // change the maps freely.
    auto node = timers_.extract(TimerKey{at->second, id});
    timerDue_.erase(at);
    node.mapped()();
    ++ran;
    if (stop_.load()) return ran;
  }
  if (second) {
    const core::TimePoint tick = *nextSecond_;
    nextSecond_.reset();
    // Ids are copied because a callback may add or drop subscribers: a new one waits for a later
    // tick, a dropped one is skipped below.
    std::vector<std::uint64_t> subscribers;
    for (const auto& [id, fn] : seconds_) subscribers.push_back(id);
    for (std::uint64_t id : subscribers) {
      auto found = seconds_.find(id);
      if (found == seconds_.end()) continue;
      // Copied so that the callback may cancel its own subscription while it runs.
      SecondCallback fn = found->second;
      fn(tick);
      ++ran;
      if (stop_.load()) return ran;
    }
    // The next whole second after now: seconds that passed while callbacks
    // ran are skipped.
    armSeconds();
  }
  return ran;
}

}  // namespace tq::rt

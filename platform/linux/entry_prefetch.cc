#include "platform/linux/entry_prefetch.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <system_error>

namespace kelvarix {

namespace {

// The thread stays one slot short of the window, so that the slot it fills
// has always been given up by the entry before.
constexpr std::size_t kClaimable = kPrefetchWindow - 1;
// How far ahead of the program a thread that has fallen behind starts again:
// far enough that the program does not reach the entry before it is done.
constexpr std::size_t kLead = 3;
// A thread that has filled the window goes back to work once the program has
// taken half of it: one wake-up per half window, not one per entry.
constexpr std::size_t kRefillBelow = kPrefetchWindow / 2;
// How long the program spins for an entry the thread is describing (a few
// microseconds of work) before it lets others run.
constexpr int kSpinsBeforeYield = 2000;

bool HasSeveralProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) > 1;
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

EntryPrefetch::~EntryPrefetch() {
  if (!thread_.joinable()) return;
  Stop();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  threadWaits_.notify_one();
  thread_.join();
}

bool EntryPrefetch::Available() {
  if (tried_) return available_;
  tried_ = true;
  if (!HasSeveralProcessors()) return false;
  // Signals stay with the program's own thread: the thread starts with all
  // of them blocked, and the program's mask is put back at once.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return false;
  try {
    thread_ = std::thread(&EntryPrefetch::Work, this);
    available_ = true;
  } catch (const std::system_error&) {
    // No thread (a limit on processes, no memory): entries are described
    // where they are taken, as on one processor.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return available_;
}

void EntryPrefetch::Start(const void* listing, std::size_t from, std::size_t end,
                          Describe describe) {
  Stop();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < kPrefetchWindow; ++i) {
      slots_[i].tag.store(Tag(i, kFree), std::memory_order_relaxed);
    }
    listing_ = listing;
    from_ = from;
    end_ = end;
    describe_ = std::move(describe);
    taken_.store(0);
    threadAt_.store(0);
    running_ = true;
  }
  threadWaits_.notify_one();
}

bool EntryPrefetch::Serves(const void* listing, std::size_t index) const {
  // Only the program writes these.
  return running_ && listing_ == listing && from_ + taken_.load() == index && index < end_;
}

bool EntryPrefetch::Take(FindEntry* entry) {
  const std::size_t index = taken_.load();
  Slot& slot = slots_[index % kPrefetchWindow];
  std::uint64_t tag = Tag(index, kFree);
  bool present = false;
  if (slot.tag.compare_exchange_strong(tag, Tag(index, kProgramOwn))) {
    // The thread has not got to it: describe it here.
    present = describe_(from_ + index, entry);
  } else {
    for (int spins = 0; tag != Tag(index, kReady); ++spins) {
      if (spins < kSpinsBeforeYield) {
        Pause();
      } else {
        std::this_thread::yield();
      }
      tag = slot.tag.load(std::memory_order_acquire);
    }
    *entry = slot.entry;
    present = slot.present;
  }
  // The slot passes to the entry one window on, then the program moves on.
  slot.tag.store(Tag(index + kPrefetchWindow, kFree));
  taken_.store(index + 1);
  WakeForRoom();
  return present;
}

void EntryPrefetch::WakeForRoom() {
  // taken_ was stored before this load (both sequentially consistent), and
  // the thread sets threadWaiting_ before it looks at taken_: one of the two
  // sees the other, so the thread never sleeps on room that exists.
  if (!threadWaiting_.load() || !HasRoom(kRefillBelow)) return;
  { const std::lock_guard<std::mutex> lock(mutex_); }
  threadWaits_.notify_one();
}

void EntryPrefetch::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) return;
  stopping_.store(true);
  programWaits_.wait(lock, [this] { return !inJob_; });
  stopping_.store(false);
  running_ = false;
  describe_ = nullptr;
}

void EntryPrefetch::StopFor(const void* listing) {
  if (running_ && listing_ == listing) Stop();
}

std::size_t EntryPrefetch::NextForThread() const {
  return std::max(threadAt_.load(), taken_.load() + kLead);
}

bool EntryPrefetch::HasRoom(std::size_t window) const {
  const std::size_t next = NextForThread();
  return running_ && !stopping_.load() && from_ + next < end_ && next - taken_.load() < window;
}

void EntryPrefetch::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    threadWaiting_.store(true);
    threadWaits_.wait(lock, [this] { return quit_ || HasRoom(kRefillBelow); });
    threadWaiting_.store(false);
    if (quit_) return;
    inJob_ = true;
    lock.unlock();
    RunJob();
    lock.lock();
    inJob_ = false;
    if (stopping_.load()) programWaits_.notify_one();
  }
}

void EntryPrefetch::RunJob() {
  while (HasRoom(kClaimable)) {
    const std::size_t index = NextForThread();
    threadAt_.store(index + 1);
    Slot& slot = slots_[index % kPrefetchWindow];
    // Fails where the program got there first, or has already passed it.
    std::uint64_t tag = Tag(index, kFree);
    if (!slot.tag.compare_exchange_strong(tag, Tag(index, kDescribing))) continue;
    slot.present = describe_(from_ + index, &slot.entry);
    slot.tag.store(Tag(index, kReady), std::memory_order_release);
  }
}

}  // namespace kelvarix

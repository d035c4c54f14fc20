#include "platform/linux/entry_prefetch.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <system_error>

namespace kelvarix {

namespace {

// The thread stays one slot short of the window, so that it never writes the
// slot of an entry that the program is still copying out.
constexpr std::size_t kClaimable = kPrefetchWindow - 1;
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
    for (Slot& slot : slots_) slot.ready.store(false, std::memory_order_relaxed);
    listing_ = listing;
    from_ = from;
    end_ = end;
    describe_ = std::move(describe);
    claimed_.store(0);
    taken_.store(0);
    running_ = true;
  }
  threadWaits_.notify_one();
}

bool EntryPrefetch::Serves(const void* listing, std::size_t index) const {
  // Only the program writes these.
  return running_ && listing_ == listing && from_ + taken_.load() == index && index < end_;
}

bool EntryPrefetch::Take(FindEntry* entry) {
  const std::size_t taking = taken_.load();
  std::size_t claimed = taking;
  if (claimed_.compare_exchange_strong(claimed, taking + 1)) {
    // The thread has not got this far: describe it here.
    taken_.store(taking + 1);
    return describe_(from_ + taking, entry);
  }
  Slot& slot = slots_[(from_ + taking) % kPrefetchWindow];
  for (int spins = 0; !slot.ready.load(std::memory_order_acquire); ++spins) {
    if (spins < kSpinsBeforeYield) {
      Pause();
    } else {
      std::this_thread::yield();
    }
  }
  *entry = slot.entry;
  const bool present = slot.present;
  slot.ready.store(false, std::memory_order_relaxed);
  taken_.store(taking + 1);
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

bool EntryPrefetch::HasRoom(std::size_t window) const {
  const std::size_t claimed = claimed_.load();
  return running_ && !stopping_.load() && from_ + claimed < end_ &&
         claimed - taken_.load() < window;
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
  for (;;) {
    std::size_t claimed = claimed_.load();
    if (stopping_.load() || from_ + claimed >= end_ || claimed - taken_.load() >= kClaimable) {
      return;
    }
    if (!claimed_.compare_exchange_weak(claimed, claimed + 1)) continue;
    const std::size_t index = from_ + claimed;
    Slot& slot = slots_[index % kPrefetchWindow];
    slot.present = describe_(index, &slot.entry);
    slot.ready.store(true, std::memory_order_release);
  }
}

}  // namespace kelvarix

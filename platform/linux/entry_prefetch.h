// Describes the entries of a long listing a little ahead of the program, on a
// thread of its own. Describing an entry takes two system calls (its status
// and its DOS bits); a tree walk that deletes each entry as it goes then
// spends most of its time on them. With a second processor the thread
// describes the next entries while the program deletes the last one. Where
// the thread falls behind, the program describes the entries it reaches
// first, and the thread moves on to ones a little further ahead: the two
// share the work instead of one waiting for the other.
//
// The thread describes entries at most kPrefetchWindow - 1 beyond what the
// program has taken, so an entry's description is never older than that many
// entries of the walk, and the memory stays fixed. It works on one listing at
// a time; a job ends when another one starts, when the program stops it
// (before closing the listing's descriptor) and when the layer ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/kor_types.h"

namespace kelvarix {

inline constexpr std::size_t kPrefetchWindow = 128;

class EntryPrefetch {
 public:
  // Fills `*entry` with the description of entry `index` of the job's
  // listing; false when the entry has gone since the listing was read.
  using Describe = std::function<bool(std::size_t index, FindEntry* entry)>;

  EntryPrefetch() = default;
  ~EntryPrefetch();
  EntryPrefetch(const EntryPrefetch&) = delete;
  EntryPrefetch& operator=(const EntryPrefetch&) = delete;

  // Whether a thread can help here: more than one processor to run on, and
  // the thread could be started (or already was).
  bool Available();

  // Starts describing entries [from, end) of `listing`, in order, ending any
  // earlier job first. `describe` is called on both threads; what it reads
  // must not change until the job ends.
  void Start(const void* listing, std::size_t from, std::size_t end, Describe describe);

  // Whether the job is `listing`'s and its next entry is `index`.
  bool Serves(const void* listing, std::size_t index) const;

  // The job's next entry: as the thread described it, or described here.
  bool Take(FindEntry* entry);

  // Ends the job, if any, once the thread has left it.
  void Stop();
  // Ends the job if it is `listing`'s.
  void StopFor(const void* listing);

 private:
  // A slot holds the entries whose index in the job is congruent to its
  // place modulo the window, one at a time. Its tag says which one and how
  // far: (index << 2) | state.
  enum SlotState : std::uint64_t { kFree = 0, kDescribing = 1, kReady = 2, kProgramOwn = 3 };
  struct Slot {
    std::atomic<std::uint64_t> tag{0};
    bool present = false;
    FindEntry entry;
  };
  static std::uint64_t Tag(std::size_t index, SlotState state) {
    return (static_cast<std::uint64_t>(index) << 2) | state;
  }

  void Work();
  // Describes the job's entries until the window is full, the job ends or
  // the program stops it. Runs without the lock.
  void RunJob();
  // The entry the thread describes next: where it left off, but never closer
  // to the program than kLead entries.
  std::size_t NextForThread() const;
  // Whether the thread has an entry to describe less than `window` entries
  // ahead of the program.
  bool HasRoom(std::size_t window) const;
  // Wakes the thread where it waits for room that the program has now made.
  void WakeForRoom();

  std::thread thread_;
  bool tried_ = false;
  bool available_ = false;

  // The job: set by the program while the thread waits for one (under
  // mutex_), read by both while it runs. Indexes count from the job's start.
  bool running_ = false;
  const void* listing_ = nullptr;
  std::size_t from_ = 0;
  std::size_t end_ = 0;
  Describe describe_;
  std::atomic<std::size_t> taken_{0};     // written by the program only
  std::atomic<std::size_t> threadAt_{0};  // written by the thread only
  std::atomic<bool> stopping_{false};
  std::atomic<bool> threadWaiting_{false};
  Slot slots_[kPrefetchWindow];

  std::mutex mutex_;
  std::condition_variable programWaits_;
  std::condition_variable threadWaits_;
  bool quit_ = false;   // guarded by mutex_
  bool inJob_ = false;  // guarded by mutex_: the thread is in RunJob
};

}  // namespace kelvarix

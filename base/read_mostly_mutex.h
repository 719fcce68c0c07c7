// A reader-writer lock for data that many threads read at once and few change: each reader marks itself in one of
// several counters on cache lines of their own (picked by thread), so concurrent readers do not contend on one
// shared word the way they do on std::shared_mutex. A writer announces itself, waits until every counter is zero
// and then has the data alone; readers arriving meanwhile step back until it is done. Writers are expected to be
// rare and short. Meets the SharedMutex requirements used by std::shared_lock and std::unique_lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace base {

class ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  void lock();
  void unlock();

 private:
  static constexpr size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<int> readers{0};
  };
  // The slot of the calling thread; a thread always gets the same one.
  static size_t SlotIndex();

  std::array<Slot, kSlots> slots_{};
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writers_;  // serialises writers; held from lock() to unlock()
};

}  // namespace base

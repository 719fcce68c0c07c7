#include "base/read_mostly_mutex.h"

#include <thread>

namespace base {

size_t ReadMostlyMutex::SlotIndex() {
  // Handed out in turn: hashing thread ids put two of sixteen threads on one slot in most runs, and those two then
  // wrote one cache line on every lock. Only the assignment is shared, once per thread.
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return index;
}

bool ReadMostlyMutex::try_lock_shared() {
  auto& slot = slots_[SlotIndex()];
  // The increment and the writer check are both sequentially consistent: a writer that set its flag before our
  // increment sees the count, or we see its flag.
  slot.readers.fetch_add(1, std::memory_order_seq_cst);
  if (!writing_.load(std::memory_order_seq_cst)) return true;
  slot.readers.fetch_sub(1, std::memory_order_release);
  return false;
}

void ReadMostlyMutex::lock_shared() {
  while (!try_lock_shared()) {
    while (writing_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}

void ReadMostlyMutex::unlock_shared() { slots_[SlotIndex()].readers.fetch_sub(1, std::memory_order_release); }

void ReadMostlyMutex::lock() {
  writers_.lock();
  writing_.store(true, std::memory_order_seq_cst);
  for (auto& slot : slots_) {
    while (slot.readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
}

void ReadMostlyMutex::unlock() {
  writing_.store(false, std::memory_order_release);
  writers_.unlock();
}

}  // namespace base

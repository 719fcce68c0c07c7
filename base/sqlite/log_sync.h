// What the handles of one WAL file in this process have committed without waiting for the disk, and how much of
// that is known to be on the disk since: so that a sync of the log that another writer has already made is not
// made again.
#pragma once

#include <atomic>
#include <cstdint>

namespace base::sqlite {

// value = max(value, to), for counts that only grow while several threads raise them.
inline void RaiseTo(std::atomic<uint64_t>& value, uint64_t to) {
  uint64_t seen = value.load(std::memory_order_relaxed);
  while (seen < to && !value.compare_exchange_weak(seen, to, std::memory_order_acq_rel)) {
  }
}

// Commits are counted, not named: a sync that begins after the n-th deferred commit has ended covers the first n,
// since all of them wrote their part of the log before it. Lock-free; shared by the handles (and their
// connections) of one file.
class LogSync {
 public:
  // The count of deferred commits that have ended, to read before a sync begins.
  uint64_t Deferred() const { return deferred_.load(std::memory_order_acquire); }
  // A commit that did not wait for the disk has ended (or may have: counting one too many only costs a sync).
  void DeferredCommitEnded() { deferred_.fetch_add(1, std::memory_order_acq_rel); }
  // A sync that began when Deferred() read `mark` has succeeded.
  void Synced(uint64_t mark) { RaiseTo(synced_, mark); }
  // True when every deferred commit that has ended up to `mark` is on the disk.
  bool Covers(uint64_t mark) const { return synced_.load(std::memory_order_acquire) >= mark; }

 private:
  std::atomic<uint64_t> deferred_{0};
  std::atomic<uint64_t> synced_{0};
};

}  // namespace base::sqlite

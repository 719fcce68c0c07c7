// What the calling thread holds that a wait for the database must never meet: the transactions it began and has
// not ended, and the locks of ours (TxFreeMutex) it has taken. Kept per thread, so that asking costs a look at a
// thread-local list; the lock check of tx_free_mutex.h and the database's writes consult it.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string>

namespace base::sqlite {

namespace detail {
struct TxMark {
  std::string name;
  std::atomic<bool> open{true};
};
}  // namespace detail

// One transaction held by the thread that began it, until End (which any thread may call: a transaction may be
// finished by another task that shares its context).
class HeldTx {
 public:
  explicit HeldTx(const std::source_location& begunAt);
  ~HeldTx() { End(); }
  HeldTx(const HeldTx&) = delete;
  HeldTx& operator=(const HeldTx&) = delete;
  void End();

 private:
  std::shared_ptr<detail::TxMark> mark_;
};

// The name of a transaction that the calling thread began and that is still open ("transaction begun in F
// (file:line)"), or null.
const std::string* TxHeldByThisThread();

// Kept by TxFreeMutex: the name of one of our own locks that the calling thread holds, or null.
const char* LockHeldByThisThread();
void NoteLockTaken(const char* name);
void NoteLockReleased(const char* name);

}  // namespace base::sqlite

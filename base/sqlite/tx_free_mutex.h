// Our own locks whose holders may wait for the database (or for a thread or a peer that does): a lock of that kind
// taken inside a transaction closes a cycle, since the transaction holds SQLite's write lock while it waits for the
// lock and the lock's holder waits for the write lock (it breaks only at the busy time-out). So such a lock is never
// taken by a thread that holds a transaction open, and no transaction is begun, nor a write made, by a thread that
// holds one. Both are programming errors (base/programming_error.h), named with the lock and the transaction: test
// builds end there, in whichever test first takes the path.
//
// Short locks that guard a few members and are never held across a call out are plain std::mutex; these are for
// locks held across work.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace base::sqlite {

// Lockable (std::unique_lock, std::condition_variable_any). `name` is a literal that names the lock in reports.
class TxFreeMutex {
 public:
  explicit TxFreeMutex(const char* name) : name_(name) {}
  TxFreeMutex(const TxFreeMutex&) = delete;
  TxFreeMutex& operator=(const TxFreeMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  const char* name() const { return name_; }

 private:
  std::mutex mu_;
  const char* const name_;
};

// SharedLockable (std::shared_lock) as well.
class TxFreeSharedMutex {
 public:
  explicit TxFreeSharedMutex(const char* name) : name_(name) {}
  TxFreeSharedMutex(const TxFreeSharedMutex&) = delete;
  TxFreeSharedMutex& operator=(const TxFreeSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  const char* name() const { return name_; }

 private:
  std::shared_mutex mu_;
  const char* const name_;
};

// Reports a wait for the database by a thread that holds one of these locks (what: "a transaction begun",
// "a write"). Called by the database before it takes SQLite's write lock.
void CheckNoLockHeldFor(const char* what);

}  // namespace base::sqlite

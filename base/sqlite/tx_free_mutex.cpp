/*
 * Reports a thread that mixes one of these locks with a database transaction in an order that
 * could deadlock. Each acquisition leaves a per-thread note and each release removes it;
 * CheckNoLockHeldFor reads those notes, while the blocking calls look for an open transaction.
 */
#include "base/sqlite/tx_free_mutex.h"

#include <string>

#include "base/programming_error.h"
#include "base/sqlite/held.h"

namespace base::sqlite {

namespace {

void CheckNoTxHeld(const char* lock) {
  if (const std::string* tx = TxHeldByThisThread()) {
    ProgrammingError(std::string("lock \"") + lock + "\" taken while holding a database " + *tx +
                     ": a transaction must not wait for one of our locks");
  }
}

}  // namespace

void CheckNoLockHeldFor(const char* what) {
  if (const char* lock = LockHeldByThisThread()) {
    ProgrammingError(std::string(what) + " while holding lock \"" + lock +
                     "\": a holder of one of our locks must not wait for the database");
  }
}

void TxFreeMutex::lock() {
  // Before the wait, so that a would-be deadlock is reported rather than entered.
  CheckNoTxHeld(name_);
  mu_.lock();
  NoteLockTaken(name_);
}

bool TxFreeMutex::try_lock() {
  // No check here: a try never waits. It is still noted, so a later write is reported.
  if (!mu_.try_lock()) return false;
  NoteLockTaken(name_);
  return true;
}

void TxFreeMutex::unlock() {
  // Noted first: once the mutex is free, another thread may destroy this object and name_ with it.
  NoteLockReleased(name_);
  mu_.unlock();
}

void TxFreeSharedMutex::lock() {
  CheckNoTxHeld(name_);
  mu_.lock();
  NoteLockTaken(name_);
}

bool TxFreeSharedMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  NoteLockTaken(name_);
  return true;
}

void TxFreeSharedMutex::unlock() {
  NoteLockReleased(name_);
  mu_.unlock();
}

void TxFreeSharedMutex::lock_shared() {
  CheckNoTxHeld(name_);
  mu_.lock_shared();
  NoteLockTaken(name_);
}

bool TxFreeSharedMutex::try_lock_shared() {
  if (!mu_.try_lock_shared()) return false;
  NoteLockTaken(name_);
  return true;
}

void TxFreeSharedMutex::unlock_shared() {
  NoteLockReleased(name_);
  mu_.unlock_shared();
}

}  // namespace base::sqlite

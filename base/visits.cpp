/*
 * Keeps one multiset entry per visit in progress, keyed by the entering thread, all under one
 * mutex. Enter adds an entry unless the door is closed, and the visit's destructor removes it and
 * wakes the threads waiting in Close.
 */
#include "base/visits.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "base/programming_error.h"

namespace base {

namespace {

std::string Named(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

}  // namespace

Visits::Visit::~Visit() {
  if (!owner_) return;
  const auto self = std::this_thread::get_id();
  if (self != thread_) {
    ProgrammingError("a visit entered on thread " + Named(thread_) + " ended on thread " + Named(self));
  }
  // The entering thread's count is the one this visit holds, wherever it ends.
  std::lock_guard lock(owner_->mu_);
  // Erasing through an iterator removes one entry; erasing by value would drop the thread's nested
  // visits as well.
  owner_->inside_.erase(owner_->inside_.find(thread_));
  // Notified with the lock held, so a thread in Close cannot return, and its owner destroy left_,
  // during this call.
  owner_->left_.notify_all();
}

Visits::Visit Visits::Enter() {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(mu_);
  if (closed_) return Visit();
  inside_.insert(self);
  return Visit(this, self);
}

bool Visits::HereNow() const {
  std::lock_guard lock(mu_);
  return inside_.contains(std::this_thread::get_id());
}

void Visits::Close() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  closed_ = true;
  if (!inside_.contains(self)) {
    left_.wait(lock, [&] { return inside_.empty(); });
    return;
  }
  // Another thread that waits here inside its own visit waits for ours, which cannot end while we wait for its.
  if (const auto other = std::find_if(closing_inside_.begin(), closing_inside_.end(),
                                      [&](std::thread::id id) { return id != self; });
      other != closing_inside_.end()) {
    const std::string waiting = Named(*other);
    lock.unlock();
    ProgrammingError("threads " + waiting + " and " + Named(self) +
                     " closed the same visits at once, each inside a visit: each would wait for the other's");
    return;
  }
  const auto mine = closing_inside_.insert(self);
  // A caller with two nested visits goes on when the size is 2 and its own count is 2.
  left_.wait(lock, [&] { return inside_.size() == inside_.count(self); });
  closing_inside_.erase(mine);
}

bool Visits::CloseIfIdle() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return inside_.empty();
}

}  // namespace base

// A flag that can be set and cleared, whose waiters wake when it is set. Waiting goes through a channel that is closed
// while the flag is set, so it combines with other channels in one Select.
#pragma once

#include <mutex>
#include <variant>

#include "base/chan.h"

namespace base {

class ManualResetEvent {
 public:
  ManualResetEvent() = default;
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set() {
    std::lock_guard g(mu_);
    set_ = true;
    ch_.Close();
  }
  void Clear() {
    std::lock_guard g(mu_);
    if (!set_) return;
    set_ = false;
    ch_ = Chan<std::monostate>(0);
  }
  bool IsSet() const {
    std::lock_guard g(mu_);
    return set_;
  }
  // Closed once the flag is set (already closed while it is set); a later Clear does not reopen it.
  Chan<std::monostate> Wait() const {
    std::lock_guard g(mu_);
    return ch_;
  }

 private:
  mutable std::mutex mu_;  // guards set_ and which channel ch_ holds
  bool set_ = false;
  Chan<std::monostate> ch_{0};
};

}  // namespace base

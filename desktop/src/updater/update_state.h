// What the update checks share for the whole run: the version installed and waiting for a restart, when the last
// check began, and whether one runs now.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace tolm::desktop::updater {

class UpdateState {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Once set, pending stays for the rest of the run.
  void set_pending(std::string version);
  std::optional<std::string> pending_version() const;

  void mark_checked(Instant now);
  std::optional<Instant> last_check() const;

  // The single-flight flag: true for the one caller that turned it on.
  bool try_begin() { return !running_.exchange(true); }
  void end() { running_.store(false); }
  bool running() const { return running_.load(); }

 private:
  mutable std::mutex pending_mu_;  // "update state mutex": guards pending_
  std::optional<std::string> pending_;
  mutable std::mutex last_check_mu_;  // "update state mutex": guards last_check_
  std::optional<Instant> last_check_;
  std::atomic<bool> running_{false};
};

}  // namespace tolm::desktop::updater

/*
 * Collects what the services print and how their start ended, under one mutex, so that several
 * threads can report to it. Output lines go into a bounded tail per name; a failure is built from
 * a copy of that tail and is stored only when it comes back through settle or record_late_failure.
 */
#include "desktop/src/sidecars/gate.h"

#include <algorithm>

#include "desktop/src/sidecars/remedy.h"

namespace tolm::desktop::sidecars {

void ReadinessGate::record_output(std::string_view name, std::string_view line) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(tails_.begin(), tails_.end(), [&](const OutputTail& t) { return t.name == name; });
  if (it == tails_.end()) {
    tails_.push_back({std::string(name), {}});
    it = std::prev(tails_.end());
  }
  // Drops the oldest line first, so a tail never grows past 50 lines.
  if (it->lines.size() >= OUTPUT_TAIL_CAPACITY) it->lines.pop_front();
  it->lines.emplace_back(line);
}

SidecarFailure ReadinessGate::failure_for(std::string_view name, std::string_view reason,
                                          const std::optional<std::string>& log_path) const {
  std::vector<std::string> output;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tails_.begin(), tails_.end(), [&](const OutputTail& t) { return t.name == name; });
    if (it != tails_.end()) {
      const size_t n = std::min(it->lines.size(), SPLASH_TAIL_LINES);
      output.assign(it->lines.end() - static_cast<std::ptrdiff_t>(n), it->lines.end());
    }
  }
  SidecarFailure f{.name = std::string(name), .reason = std::string(reason), .output = std::move(output)};
  // Reads f.output because output was moved from above. The remedy thus depends only on the reason
  // and the copied lines.
  f.remedy = remedy_of(f.reason, f.output);
  f.logPath = log_path;
  return f;
}

std::optional<BootVerdict> ReadinessGate::settle(std::optional<SidecarFailure> failure) {
  std::lock_guard lock(mu_);
  ++settled_;
  if (failure) failures_.push_back(std::move(*failure));
  // With two expected, the first call gives nothing and the second gives the list, which is empty
  // if both came up.
  if (settled_ < expected_) return std::nullopt;
  return failures_;
}

std::vector<SidecarFailure> ReadinessGate::record_late_failure(std::string_view name, std::string_view reason,
                                                               const std::optional<std::string>& log_path) {
  // Built before the lock is taken: failure_for locks the same non-recursive mutex and would
  // otherwise block forever.
  SidecarFailure f = failure_for(name, reason, log_path);
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(f));
  return failures_;
}

std::vector<SidecarFailure> ReadinessGate::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

}  // namespace tolm::desktop::sidecars

// An application handle for tests: windows by label that only remember whether they are shown and focused, and a
// record of every event emitted, in order.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/app_handle.h"

namespace testkit {

class RecordingApp : public tolm::desktop::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  struct Window {
    bool visible = false;
    bool focused = false;
  };

  // Windows are created hidden, as the framework creates the configured ones.
  explicit RecordingApp(std::vector<std::string> labels = {"main", "boot-error"}) {
    for (auto& l : labels) windows_.emplace(std::move(l), Window{});
  }

  tolm::desktop::ManagedState& State() override { return state_; }

  bool HasWindow(std::string_view label) override {
    std::lock_guard lock(mu_);
    return windows_.contains(std::string(label));
  }
  base::Status ShowWindow(std::string_view label) override {
    return Change(label, [](Window& w) { w.visible = true; });
  }
  base::Status HideWindow(std::string_view label) override {
    return Change(label, [](Window& w) { w.visible = false, w.focused = false; });
  }
  base::Status FocusWindow(std::string_view label) override {
    return Change(label, [](Window& w) { w.focused = true; });
  }

  // The stand-in has no event loop: the task runs at once, on the calling thread.
  void Post(std::function<void()> task) override { task(); }

  base::Status Emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    if (refuse_emits_) return base::Fail(base::Error::New("event emit refused"));
    events_.push_back({std::string(event), std::move(payload_json)});
    return base::Ok();
  }

  // Counts the relaunches asked for; the test's process goes on.
  void Restart() override {
    std::lock_guard lock(mu_);
    ++restarts_;
  }
  int Restarts() const {
    std::lock_guard lock(mu_);
    return restarts_;
  }

  void RefuseEmits(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_emits_ = refuse;
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The payloads of the events with this name, in order.
  std::vector<std::string> Payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::optional<Window> WindowState(std::string_view label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }

 private:
  template <class F>
  base::Status Change(std::string_view label, F f) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return base::Fail(base::Error::New("window not found"));
    f(it->second);
    return base::Ok();
  }

  mutable std::mutex mu_;
  tolm::desktop::ManagedState state_;
  std::map<std::string, Window> windows_;
  std::vector<Event> events_;
  bool refuse_emits_ = false;
  int restarts_ = 0;
};

}  // namespace testkit

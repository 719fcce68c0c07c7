// The application's shared states: one instance per type, looked up by type for the whole run.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace tolm::desktop {

class ManagedState {
 public:
  // Registers the one instance of T; false (and nothing changes) when T already has one.
  template <class T>
  bool Manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The instance of T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> Get() const {
    std::shared_lock lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The instance of T, registering make() first when there is none yet.
  template <class T, class Make>
  std::shared_ptr<T> GetOrCreate(Make make) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::shared_ptr<void>(make());
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mu_;  // guards states_
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tolm::desktop

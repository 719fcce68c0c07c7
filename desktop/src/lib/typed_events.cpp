/*
 * Keeps the link from payload types to event names in the application's state and checks it when a
 * typed event is emitted. MountEvents must run first, because the lookup creates no registry and
 * throws without one.
 */
#include "desktop/src/lib/typed_events.h"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace tolm::desktop {

void EventRegistry::Insert(std::type_index identity, std::string name) {
  std::unique_lock lock(mu_);
  names_.insert_or_assign(identity, std::move(name));
}

const std::string* EventRegistry::Find(std::type_index identity) const {
  std::shared_lock lock(mu_);
  auto it = names_.find(identity);
  // Entries are never removed or replaced after the mount, so the pointer stays valid.
  return it == names_.end() ? nullptr : &it->second;
}

void MountEvents(AppHandle& app, const ConsoleRegistration& registration) {
  auto registry = app.State().GetOrCreate<EventRegistry>([] { return std::make_shared<EventRegistry>(); });
  // The registration is keyed by name and the registry by payload type, so the pair is turned
  // round here.
  for (const auto& [name, entry] : registration.events) registry->Insert(entry.identity, name);
}

std::string_view typed_event_name(AppHandle& app, std::type_index identity, std::string_view declared) {
  auto registry = app.State().Get<EventRegistry>();
  if (!registry) throw std::logic_error("typed events were not mounted before an event was emitted");
  // The registry only decides whether the type is known; the text handed back is the caller's
  // declared view.
  if (registry->Find(identity) == nullptr) {
    throw std::logic_error("event `" + std::string(declared) + "` is not registered in the console bindings");
  }
  return declared;
}

}  // namespace tolm::desktop

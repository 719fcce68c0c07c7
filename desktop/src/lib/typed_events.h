// Typed events: the shell names an event through its payload type, and the name comes from the event registry that
// set-up mounts from the console registration.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/error.h"
#include "desktop/src/lib/app_handle.h"
#include "desktop/src/lib/console_contract.h"
#include "desktop/src/lib/console_types.h"

namespace tolm::desktop {

// The declared name of each typed event, by payload type.
template <class P>
struct TypedEvent;
template <>
struct TypedEvent<BootFailed> {
  static constexpr std::string_view kName = "boot-failed";
};
template <>
struct TypedEvent<SupervisionChanged> {
  static constexpr std::string_view kName = "supervision-changed";
};
template <>
struct TypedEvent<UpdateReady> {
  static constexpr std::string_view kName = "update-ready";
};

// Payload-type identity -> event name; written once at the mount, read at every emit.
class EventRegistry {
 public:
  void Insert(std::type_index identity, std::string name);
  // The name registered for the identity, or null.
  const std::string* Find(std::type_index identity) const;

 private:
  mutable std::shared_mutex mu_;  // guards names_
  std::map<std::type_index, std::string> names_;
};

// Writes one entry per registered event into the application's event registry, creating it when absent.
void MountEvents(AppHandle& app, const ConsoleRegistration& registration);

// The name under which the event of payload type `identity` is emitted. A registry that was never mounted, or an
// event type that was not registered, is a programming error: it throws std::logic_error.
std::string_view typed_event_name(AppHandle& app, std::type_index identity, std::string_view declared);

template <class P>
std::string_view typed_event_name(AppHandle& app) {
  return typed_event_name(app, typeid(P), TypedEvent<P>::kName);
}

// Emits the payload to every window under its typed name, with its JSON text; the framework's result goes back.
template <class P>
base::Status EmitTyped(AppHandle& app, const P& payload) {
  const std::string_view name = typed_event_name<P>(app);
  return app.Emit(name, ToJson(payload));
}

}  // namespace tolm::desktop

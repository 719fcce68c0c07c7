/*
 * Answers commands by name and returns their results as JSON text. The entry point checks the name
 * against a fixed list, then one function picks the branch; small helpers fetch JSON arguments or
 * shared state. A helper that cannot produce its value returns a finished rejection, which the
 * branch passes on before it does its work. Restart commands give no answer, and the release of
 * the data directory's lock answers later through a responder.
 */
#include "desktop/src/commands/dispatcher.h"

#include <algorithm>
#include <expected>

#include <boost/json/serialize.hpp>

#include "desktop/src/commands/boot.h"
#include "desktop/src/commands/secrets.h"
#include "desktop/src/commands/window.h"
#include "desktop/src/lib/text.h"
#include "desktop/src/sidecars/gate.h"
#include "desktop/src/sidecars/supervision.h"
#include "desktop/src/system_preconditions/preconditions.h"
#include "desktop/src/updater/update_state.h"

namespace tolm::desktop::commands {
namespace {

using framework::CommandAnswer;
using framework::CommandCall;
using framework::NoAnswer;
using framework::Reject;
using framework::Resolve;

// An argument, or the rejection that ends the request when it cannot be produced.
template <class T>
using Arg = std::expected<T, Reject>;

// A rejection carries JSON like a result does, so plain text has to be encoded as a JSON string
// first.
Reject RejectText(std::string_view text) { return Reject{JsonString(text)}; }

Reject InvalidArgs(const CommandCall& c, std::string_view key, std::string_view detail) {
  return RejectText("invalid args `" + std::string(key) + "` for command `" + std::string(c.name) +
                    "`: " + std::string(detail));
}

// Arguments that are no object count as a missing key, while a key with an explicit null counts as
// present. The pointer refers into the call's own arguments and must not outlive them.
Arg<const boost::json::value*> JsonArg(const CommandCall& c, std::string_view key) {
  const boost::json::value* v = c.args.is_object() ? c.args.as_object().if_contains(key) : nullptr;
  if (!v) {
    return std::unexpected(
        InvalidArgs(c, key, "command " + std::string(c.name) + " missing required key " + std::string(key)));
  }
  return v;
}

// Nothing is converted: the number 5 is rejected with "invalid type: 5, expected a string".
Arg<std::string> TextArg(const CommandCall& c, std::string_view key) {
  auto v = JsonArg(c, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) {
    return std::unexpected(InvalidArgs(c, key, "invalid type: " + boost::json::serialize(**v) + ", expected a string"));
  }
  return std::string((*v)->as_string());
}

Arg<SystemPreconditionId> IdArg(const CommandCall& c, std::string_view key) {
  auto v = JsonArg(c, key);
  if (!v) return std::unexpected(v.error());
  auto id = ReadSystemPreconditionId(*v);
  if (!id) return std::unexpected(InvalidArgs(c, key, id.error().Text()));
  return *id;
}

// The state is found by its type T alone; the key only names the argument in the rejection. A
// command that comes before set-up or boot has registered its state is therefore rejected, not
// kept waiting.
template <class T>
Arg<std::shared_ptr<T>> StateArg(AppHandle& app, const CommandCall& c, std::string_view key) {
  auto state = app.State().Get<T>();
  if (!state) {
    return std::unexpected(RejectText("the shared state for argument `" + std::string(key) + "` of command `" +
                                      std::string(c.name) + "` was not registered"));
  }
  return state;
}

const Resolve kNull{"null"};

// The value is read only when no error is set, so an answer without an error must hold a value.
template <class T, class Json>
CommandAnswer FromSecret(const SecretAnswer<T>& a, Json json) {
  if (a.error) return RejectText(*a.error);
  return Resolve{json(*a.value)};
}

// A stored or deleted secret has nothing to report beyond success, so the flag is ignored.
std::string NullJson(const bool&) { return "null"; }

CommandAnswer Dispatch(AppHandle& app, const CommandCall& c, const DispatcherOptions& o) {
  const std::string_view n = c.name;
  if (n == "window_chrome") return Resolve{ToJson(window_chrome(c.window))};
  if (n == "restart_for_update" || n == "retry_boot") {
    restart_app(app);
    return NoAnswer{};
  }
  if (n == "pending_update") {
    auto state = StateArg<updater::UpdateState>(app, c, "state");
    if (!state) return state.error();
    // No pending version is a normal result and becomes null, unlike an unregistered state, which
    // is a rejection.
    const auto pending = (*state)->pending_version();
    return Resolve{pending ? JsonString(*pending) : "null"};
  }
  if (n == "supervision_state") {
    auto monitor = StateArg<sidecars::SupervisionMonitor>(app, c, "monitor");
    if (!monitor) return monitor.error();
    return Resolve{ToJson((*monitor)->current_state())};
  }
  if (n == "host_ports") {
    auto ports = StateArg<HostPorts>(app, c, "ports");
    if (!ports) return ports.error();
    return Resolve{ToJson(**ports)};
  }
  if (n == "release_data_dir_lock") {
    auto fleet = StateArg<sidecars::FleetNames>(app, c, "fleet");
    if (!fleet) return fleet.error();
    // The work may run after this function has returned, so the fleet pointer and the sweep
    // options are captured by value; only the application is held by reference.
    return framework::Later{[&app, fleet = *fleet, sweep = o.sweep](framework::Responder respond) {
      // The callback runs only when nothing was removed, which is why the fixed answer is an empty
      // list.
      release_data_dir_lock(app, fleet, sweep, [respond](std::vector<uint32_t>) { respond(Resolve{"[]"}); });
    }};
  }
  if (n == "boot_failures") {
    auto gate = StateArg<sidecars::ReadinessGate>(app, c, "gate");
    if (!gate) return gate.error();
    return Resolve{ToJson((*gate)->failures())};
  }
  if (n == "secret_get" || n == "secret_delete") {
    auto key = TextArg(c, "key");
    if (!key) return key.error();
    if (n == "secret_delete") return FromSecret(secret_delete(o.app_identifier, *key), &NullJson);
    // Two levels of absence are kept apart: a failed read is a rejection, a read that finds no
    // secret resolves to null.
    return FromSecret(secret_get(o.app_identifier, *key), [](const std::optional<std::string>& v) {
      return v ? JsonString(*v) : std::string("null");
    });
  }
  if (n == "secret_set") {
    // The key is checked first, so a call that lacks both arguments is rejected for the key alone,
    // and nothing is stored until both are valid.
    auto key = TextArg(c, "key");
    if (!key) return key.error();
    auto value = TextArg(c, "value");
    if (!value) return value.error();
    return FromSecret(secret_set(o.app_identifier, *key, *value), &NullJson);
  }
  if (n == "repair_system_precondition") {
    auto id = IdArg(c, "id");
    if (!id) return id.error();
    // The repair returns a text only when it failed; no text means success and resolves to null.
    if (auto failed = preconditions::repair_system_precondition(*id, o.app_identifier)) return RejectText(*failed);
    return kNull;
  }
  // Reached by any listed name that matched no branch above, so a new entry in kCommands needs its
  // own branch or it gets this answer.
  return Resolve{ToJson(preconditions::system_precondition_statuses())};  // system_precondition_statuses
}

constexpr std::string_view kCommands[] = {
    "window_chrome",  "restart_for_update", "pending_update", "supervision_state",         "host_ports",
    "release_data_dir_lock", "retry_boot",  "boot_failures",  "secret_get",                "secret_set",
    "secret_delete",  "repair_system_precondition",           "system_precondition_statuses",
};

}  // namespace

std::optional<CommandAnswer> invoke_handler(AppHandle& app, const CommandCall& call, const DispatcherOptions& options) {
  // An unknown name yields no answer at all rather than a rejection, which leaves the caller to
  // decide what to do with it.
  if (std::find(std::begin(kCommands), std::end(kCommands), call.name) == std::end(kCommands)) return std::nullopt;
  return Dispatch(app, call, options);
}

}  // namespace tolm::desktop::commands

#include "desktop/src/commands/dispatcher.h"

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

// An argument that could not be produced ends the request with this rejection.
struct ArgError {
  Reject reject;
};

Reject RejectText(std::string_view text) { return Reject{JsonString(text)}; }

ArgError InvalidArgs(const CommandCall& c, std::string_view key, std::string_view detail) {
  return {RejectText("invalid args `" + std::string(key) + "` for command `" + std::string(c.name) +
                     "`: " + std::string(detail))};
}

const boost::json::value& JsonArg(const CommandCall& c, std::string_view key) {
  const boost::json::value* v = c.args.is_object() ? c.args.as_object().if_contains(key) : nullptr;
  if (!v) {
    throw InvalidArgs(c, key, "command " + std::string(c.name) + " missing required key " + std::string(key));
  }
  return *v;
}

std::string TextArg(const CommandCall& c, std::string_view key) {
  const boost::json::value& v = JsonArg(c, key);
  if (!v.is_string()) throw InvalidArgs(c, key, "invalid type: " + boost::json::serialize(v) + ", expected a string");
  return std::string(v.as_string());
}

SystemPreconditionId IdArg(const CommandCall& c, std::string_view key) {
  auto id = ReadSystemPreconditionId(&JsonArg(c, key));
  if (!id) throw InvalidArgs(c, key, id.error().Text());
  return *id;
}

template <class T>
std::shared_ptr<T> StateArg(AppHandle& app, const CommandCall& c, std::string_view key) {
  auto state = app.State().Get<T>();
  if (!state) {
    throw ArgError{RejectText("the shared state for argument `" + std::string(key) + "` of command `" +
                              std::string(c.name) + "` was not registered")};
  }
  return state;
}

CommandAnswer Null() { return Resolve{"null"}; }

template <class T>
CommandAnswer FromSecret(const SecretAnswer<T>& a, std::string (*json)(const T&)) {
  if (a.error) return RejectText(*a.error);
  return Resolve{json(*a.value)};
}

CommandAnswer Dispatch(AppHandle& app, const CommandCall& c, const DispatcherOptions& o) {
  const std::string_view n = c.name;
  if (n == "window_chrome") return Resolve{ToJson(window_chrome(c.window))};
  if (n == "restart_for_update" || n == "retry_boot") {
    restart_app(app);
    return NoAnswer{};
  }
  if (n == "pending_update") {
    const auto pending = StateArg<updater::UpdateState>(app, c, "state")->pending_version();
    return Resolve{pending ? JsonString(*pending) : "null"};
  }
  if (n == "supervision_state") {
    return Resolve{ToJson(StateArg<sidecars::SupervisionMonitor>(app, c, "monitor")->current_state())};
  }
  if (n == "host_ports") return Resolve{ToJson(*StateArg<HostPorts>(app, c, "ports"))};
  if (n == "release_data_dir_lock") {
    const auto fleet = StateArg<sidecars::FleetNames>(app, c, "fleet");
    const auto removed = release_data_dir_lock(app, *fleet, o.sweep);
    if (!removed.empty()) return NoAnswer{};
    return Resolve{"[]"};
  }
  if (n == "boot_failures") return Resolve{ToJson(StateArg<sidecars::ReadinessGate>(app, c, "gate")->failures())};
  if (n == "secret_get") {
    const std::string key = TextArg(c, "key");
    return FromSecret<std::optional<std::string>>(
        secret_get(o.app_identifier, key),
        [](const std::optional<std::string>& v) { return v ? JsonString(*v) : std::string("null"); });
  }
  if (n == "secret_set") {
    const std::string key = TextArg(c, "key");
    const std::string value = TextArg(c, "value");
    return FromSecret<bool>(secret_set(o.app_identifier, key, value), [](const bool&) { return std::string("null"); });
  }
  if (n == "secret_delete") {
    const std::string key = TextArg(c, "key");
    return FromSecret<bool>(secret_delete(o.app_identifier, key), [](const bool&) { return std::string("null"); });
  }
  if (n == "repair_system_precondition") {
    const SystemPreconditionId id = IdArg(c, "id");
    if (auto failed = preconditions::repair_system_precondition(id, o.app_identifier)) return RejectText(*failed);
    return Null();
  }
  return Resolve{ToJson(preconditions::system_precondition_statuses())};  // system_precondition_statuses
}

constexpr std::string_view kCommands[] = {
    "window_chrome",  "restart_for_update", "pending_update", "supervision_state",         "host_ports",
    "release_data_dir_lock", "retry_boot",  "boot_failures",  "secret_get",                "secret_set",
    "secret_delete",  "repair_system_precondition",           "system_precondition_statuses",
};

}  // namespace

std::optional<CommandAnswer> invoke_handler(AppHandle& app, const CommandCall& call, const DispatcherOptions& options) {
  if (std::find(std::begin(kCommands), std::end(kCommands), call.name) == std::end(kCommands)) return std::nullopt;
  try {
    return Dispatch(app, call, options);
  } catch (const ArgError& e) {
    return e.reject;
  }
}

}  // namespace tolm::desktop::commands

/*
 * Fills the tables that describe the shell to the console: two builders return literal lists of
 * commands and types, and console_bindings joins them with the three events into one value.
 * Entries refer to types by name, so a command's result or an event's payload is resolved by
 * looking that name up in the type list. The names here are plain text and have to agree with the
 * JSON text the shell writes for the same types. Two small helpers turn type and command names
 * into lower camel case. Nothing is cached: each call builds a fresh, independent registration.
 */
#include "desktop/src/lib/console_contract.h"

#include <cctype>
#include <stdexcept>

#include "desktop/src/lib/console_types.h"

namespace tolm::desktop {

// Files the entry under its own name and leaves the map as it was when that name is taken. A
// second "boot-failed" therefore throws std::logic_error and the first entry stays in force.
void ConsoleRegistration::AddEvent(EventEntry entry) {
  // The name is copied out first because the next line moves the entry: the copy is both the map
  // key and the text of the error, which could not be read from a moved-from entry.
  const std::string name = entry.name;
  // emplace does not overwrite; its second result is false when the key exists, and that is the
  // whole duplicate check.
  if (!events.emplace(name, std::move(entry)).second) {
    throw std::logic_error("event `" + name + "` is registered twice in the console bindings");
  }
}

// Linear search that returns the first entry with exactly this name, case included, or null when
// there is none. The pointer leads into the types vector, so it is good only while the
// registration lives and its types are not added to or reordered; do not call this on a temporary
// and keep the result.
const TypeEntry* ConsoleRegistration::FindType(std::string_view name) const {
  for (const auto& t : types) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Changes the first character only: "HostPorts" gives "hostPorts", and an empty string comes back
// empty. The cast to unsigned char is needed because std::tolower is undefined for negative
// values, which a plain char can hold.
std::string LowerFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Drops each underscore and raises the character after it. For "host_ports" the letters of "host"
// are copied, '_' sets the flag, 'p' goes out as 'P' and clears it, giving "hostPorts". Several
// underscores in a row count as one, a trailing one vanishes, and a leading one makes the first
// letter upper case.
std::string SnakeToCamel(std::string_view s) {
  std::string out;
  bool upper = false;
  for (char c : s) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

namespace {

// The default TypeRef already means a plain text: base Text, neither a list nor nullable. The
// other helpers start from these defaults and change just what differs.
TypeRef Text() { return {}; }
TypeRef U16() { return {.base = TypeRef::Base::U16}; }
TypeRef U32() { return {.base = TypeRef::Base::U32}; }
TypeRef Bool() { return {.base = TypeRef::Base::Bool}; }
// The name has to equal that of an entry in ConsoleTypes. It is ordinary text, so a misspelling
// still compiles and shows up only when the name is looked up.
TypeRef Named(std::string name) { return {.base = TypeRef::Base::Named, .named = std::move(name)}; }
// Takes its argument by value and sets one flag, so the base and the name of the element type are
// kept: ListOf(Named("SidecarFailure")) is still Named, with list set.
TypeRef ListOf(TypeRef t) {
  t.list = true;
  return t;
}
// Sets a flag independent of list. Since both live in the same flat TypeRef, a nullable list and a
// list of nullable elements would look the same; the tables below never combine the two.
TypeRef OrNull(TypeRef t) {
  t.nullable = true;
  return t;
}

// Describes the same types that console_types.cpp writes as JSON. Field names, enumeration values
// and the tag "kind" must match the keys and strings produced by ToJson and JsonName, for instance
// "logPath" or "NO_APP_IDENTITY"; a change on one side needs the same change on the other.
std::vector<TypeEntry> ConsoleTypes() {
  using Shape = TypeEntry::Shape;
  // The order follows the commands and then the events, each type before those its fields name:
  // `boot_failures` reaches SidecarFailure, which reaches Remedy, then `host_ports` reaches
  // HostPorts. A new type belongs where that walk first meets it.
  return {
      {.name = "SidecarFailure",
       .doc = "What a sidecar that never came up leaves for the operator to read.",
       .shape = Shape::Record,
       .fields =
           {
               {"name", Text(), "The sidecar's name as in its descriptor, e.g. `tolm-daemon`."},
               {"reason", Text(), "Why we gave up: the spawn failed, or no healthy answer within the budget."},
               {"output", ListOf(Text()),
                "The retained tail of the captured output, stdout and stderr together, one line per element, in "
                "arrival order. A hung sidecar may never write to stderr; what it printed normally is then the only "
                "trace of how far it got. May be empty."},
               {"logPath", OrNull(Text()),
                "Where the full run was written. Null when no process ever ran or the log file was skipped."},
               {"remedy", OrNull(Named("Remedy")),
                "The action the splash can offer when the shell knows how to undo the failure; null means cause and "
                "log path only."},
           }},
      {.name = "Remedy",
       .doc = "An action the boot-error splash can offer. A closed set, never free text: the splash dispatches on "
              "the value and parses nothing; the shell alone decides what is actionable.",
       .shape = Shape::Enumeration,
       .variants = {{"releaseDataDirLock",
                     "Another process of the shell's own still holds the data directory's lock file: sweep the "
                     "leftover sidecars of a previous run and boot again (`release_data_dir_lock`).",
                     {}}}},
      {.name = "HostPorts",
       .doc = "The two local ports chosen for this run; fixed for the whole run.",
       .shape = Shape::Record,
       .fields = {{"apiPort", U16(),
                   "The daemon's port: the one the console needs; it builds the daemon's address from 127.0.0.1 "
                   "and this port."},
                  {"channelPort", U16(), "The gateway's port, for diagnostics and symmetry."}}},
      {.name = "SupervisionState",
       .doc = "The health of the local services as the console shows it. Degraded and down name the service, "
              "because the reaction differs: the daemon is the whole app, the gateway is the channel.",
       .shape = Shape::TaggedUnion,
       .variants = {{"healthy", "No supervised service is degraded or down.", {}},
                    {"degraded", "The named service answers, but not healthy.",
                     {{"sidecar", Named("SidecarService"), "Which service."}}},
                    {"down", "The named service is unreachable or has exited.",
                     {{"sidecar", Named("SidecarService"), "Which service."}}}},
       .tag = "kind"},
      {.name = "SidecarService",
       .doc = "Which local service a sidecar is. A fact of the shell (which executable is which service) that "
              "crosses as the shell's own supervision payload, never as a contract enumeration of the services.",
       .shape = Shape::Enumeration,
       .variants = {{"daemon", "The daemon `tolm-daemon`.", {}},
                    {"gateway", "The channel gateway `tolm-gateway`.", {}}}},
      {.name = "SystemPreconditionStatus",
       .doc = "O que atravessa para o console. Só os aplicáveis.",
       .shape = Shape::Record,
       .fields = {{"id", Named("SystemPreconditionId"), "Which precondition."},
                  {"satisfied", Bool(), "Whether the precondition is met now."},
                  {"repair", Named("RepairAvailability"),
                   "Whether `repair_system_precondition` can have an effect here."}}},
      {.name = "SystemPreconditionId",
       .doc = "Os ids. Estável em toda plataforma — ver o doc do módulo.",
       .shape = Shape::Enumeration,
       .variants = {{"FULL_DISK_ACCESS", "The app holds the operating system's full-disk-access grant.", {}}}},
      {.name = "RepairAvailability",
       .doc = "Whether repairing a precondition has an effect on this host.",
       .shape = Shape::Enumeration,
       .variants = {{"AVAILABLE", "A repair has an effect on this host.", {}},
                    {"NO_APP_IDENTITY",
                     "The grant is carried by the responsible process (in a development run, the terminal that "
                     "started the app): there is no app entry a repair could clear or list.",
                     {}}}},
      {.name = "WindowChrome",
       .doc = "What the console is told about the window frame.",
       .shape = Shape::Record,
       .fields = {{"titleBar", Named("TitleBar"), "Who draws the window controls."}}},
      {.name = "TitleBar",
       .doc = "Who draws the window controls, from the webview's point of view.",
       .shape = Shape::Enumeration,
       .variants = {{"overlay",
                     "The system overlays its window controls on the webview: the console owns the full height and "
                     "must reserve the band of the window buttons.",
                     {}},
                    {"native", "The system draws a decorated title bar above the webview: nothing to reserve.", {}}}},
      {.name = "BootFailed",
       .doc = "The push half of the boot verdict, for the splash (the pull half is `boot_failures`).",
       .shape = Shape::Record,
       .fields = {{"failures", ListOf(Named("SidecarFailure")), "Every failure recorded, in recording order."}}},
      {.name = "SupervisionChanged",
       .doc = "One transition of the supervision state (the pull half is `supervision_state`).",
       .shape = Shape::Record,
       .fields = {{"state", Named("SupervisionState"), "The state after the transition."}}},
      {.name = "UpdateReady",
       .doc = "An installed update that waits for the operator to restart; sent at most once per run.",
       .shape = Shape::Record,
       .fields = {{"version", Text(), "The version of the installed update."}}},
  };
}

// Lists the commands in registration order. Members left out keep their defaults, so an entry with
// just a name, such as `retry_boot`, takes no arguments, gives no value, cannot report an error
// and is not asynchronous.
std::vector<CommandEntry> ConsoleCommands() {
  // A missing result differs from a nullable one: `secret_set` has no value at all, while
  // `secret_get` answers with a text or null. Designated initializers must follow the member order
  // of CommandEntry, which is why doc comes last.
  return {
      {.name = "secret_get", .args = {{"key", Text()}}, .result = OrNull(Text()), .fallible = true},
      {.name = "secret_set", .args = {{"key", Text()}, {"value", Text()}}, .fallible = true},
      {.name = "secret_delete", .args = {{"key", Text()}}, .fallible = true},
      {.name = "boot_failures", .result = ListOf(Named("SidecarFailure"))},
      {.name = "retry_boot",
       .doc = "Retrying means booting again, by restarting the application and nothing else. The sidecar "
              "descriptors are derived during set-up (data directory, resource directory); keeping them only to "
              "spawn again would rebuild state that a fresh process derives anyway."},
      {.name = "release_data_dir_lock",
       .result = ListOf(U32()),
       .doc = "The actionable half of a `releaseDataDirLock` failure: take down the leftover process that still "
              "holds the data directory, then boot again. Only processes whose executable path is byte for byte "
              "one this shell spawns are killed, by the start-up sweep with the boot's own fleet names; the pid "
              "named by the lock error is never killed, since that holder may be a daemon started by hand. Returns "
              "the removed ids. An empty list is a real answer, not a failure: nothing of the shell's own was left, "
              "so the lock belongs to a process the shell must not touch. A non-empty sweep restarts the "
              "application, so the call never returns."},
      {.name = "host_ports", .result = Named("HostPorts")},
      {.name = "supervision_state", .result = Named("SupervisionState")},
      {.name = "pending_update", .result = OrNull(Text())},
      {.name = "restart_for_update",
       .doc = "Relaunch into the update that the check already installed, once `pending_update` or `update-ready` "
              "says a version is ready; the same restart as `retry_boot`, behind a different trigger."},
      {.name = "system_precondition_statuses", .result = ListOf(Named("SystemPreconditionStatus"))},
      {.name = "repair_system_precondition",
       .args = {{"id", Named("SystemPreconditionId")}},
       .fallible = true,
       .doc = "O identificador do app sobre o qual um reparo age nunca é um literal: é o identificador configurado "
              "da aplicação, o mesmo valor do qual deriva o diretório de dados. Um reparo que limpasse a entrada de "
              "outro app seria uma limpeza silenciosa que não conserta nada e toca no que não deve."},
      {.name = "window_chrome", .result = Named("WindowChrome")},
  };
}

}  // namespace

// Returns a complete registration by value. Commands and types keep the order of their lists, but
// the events sit in a map and are iterated by name, whatever the order of the calls below.
ConsoleRegistration console_bindings() {
  ConsoleRegistration r;
  r.commands = ConsoleCommands();
  r.types = ConsoleTypes();
  // Three facts must agree in each entry: the kebab-case name, the name of a registered type, and
  // the typeid of the C++ struct that carries the payload. A mismatch still compiles, because only
  // the last of them is known to the compiler.
  r.AddEvent({"boot-failed", "BootFailed", typeid(BootFailed)});
  r.AddEvent({"supervision-changed", "SupervisionChanged", typeid(SupervisionChanged)});
  r.AddEvent({"update-ready", "UpdateReady", typeid(UpdateReady)});
  return r;
}

}  // namespace tolm::desktop

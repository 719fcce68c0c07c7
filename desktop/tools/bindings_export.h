// Writes the console's typed bindings module from the console registration: a JavaScript module (commands and
// events) and its type declarations. A build step, never part of the shipped shell.
#pragma once

#include <string>

#include "desktop/src/lib/console_contract.h"

namespace tolm::desktop::tools {

// The module's run-time half, over the window framework's bridge `window.__TOLM__`: core.invoke(command, args) ->
// Promise; event.listen/once(event, handler) -> Promise<unlisten>; event.emit(event, payload) and
// event.emitTo(window label, event, payload) -> Promise.
std::string BindingsModule(const ConsoleRegistration& r);

// The type declarations of the module: the registered types with their documentation, and the signatures of the
// commands and events.
std::string BindingsDeclarations(const ConsoleRegistration& r);

}  // namespace tolm::desktop::tools

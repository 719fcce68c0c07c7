// The seam between the window framework and whoever answers the pages' commands.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

namespace tolm::desktop::framework {

// One request of a page: the command name, its JSON object of named arguments, and the calling window's label.
struct CommandCall {
  std::string_view name;
  const boost::json::value& args;
  std::string_view window;
};

// Resolve or reject with a JSON text; NoAnswer when the body ends the process (a restart) and the page never hears;
// Later when the body answers afterwards (it works off the event-loop thread, which keeps painting the windows).
struct Resolve {
  std::string json;
};
struct Reject {
  std::string json;
};
struct NoAnswer {};
struct Later;
using CommandAnswer = std::variant<Resolve, Reject, NoAnswer, Later>;
// A module command may answer later (a dialog waits for the user); it calls the responder once, on the event-loop
// thread, with a final answer (a Later handed to it is a programming error and answers nothing).
using Responder = std::function<void(CommandAnswer)>;
struct Later {
  std::function<void(Responder)> start;  // called once, on the event-loop thread
};

// The shell's own commands. Runs on the event-loop thread; nullopt means "not a command of the shell", which the
// framework rejects with "Command {name} not found".
using AppCommandHandler = std::function<std::optional<CommandAnswer>(const CommandCall&)>;

using ModuleCommand = std::function<void(const CommandCall&, Responder)>;

}  // namespace tolm::desktop::framework

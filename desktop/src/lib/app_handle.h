// What the shell's boot and commands need of the running application: its shared states, its windows by label and
// its event channel to the pages. The window framework implements it; tests use a recording stand-in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/src/lib/managed_state.h"

namespace tolm::desktop {

// Labels of the two windows of the built-in configuration.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kBootErrorWindow = "boot-error";

// The file that declares the windows, named in the missing-window error line.
inline constexpr std::string_view kWindowConfigFile = "desktop/config/console_windows.cpp";

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual ManagedState& State() = 0;

  // Window operations by label. They may be called from any thread.
  virtual bool HasWindow(std::string_view label) = 0;
  virtual base::Status ShowWindow(std::string_view label) = 0;
  virtual base::Status HideWindow(std::string_view label) = 0;
  virtual base::Status FocusWindow(std::string_view label) = 0;

  // Runs `task` on the event-loop thread: at once when called there, otherwise soon after. May be called from any
  // thread.
  virtual void Post(std::function<void()> task) = 0;

  // Delivers an event to every window, hidden ones included; `payload_json` is the event's JSON text.
  virtual base::Status Emit(std::string_view event, std::string payload_json) = 0;

  // Starts the program again with the same arguments and ends this process with exit code 0, without the exit
  // hook; a relaunch that fails is logged and the process still ends. Only a test's stand-in returns.
  virtual void Restart() = 0;
};

}  // namespace tolm::desktop

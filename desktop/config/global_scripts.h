// The scripts that the window framework injects into every console page: its global object first, then the
// glue of the modules "autostart", "deep-link", "dialog", "log", "notification", "shell" and "updater".
#pragma once

#include <array>
#include <string_view>

namespace tolm::desktop::config {

// The page side of the command channel: the script-message handler's name, the global object's name, the
// function through which the shell delivers events, and the attribute that marks a window's drag region.
inline constexpr std::string_view kMessageHandler = "tolm";
inline constexpr std::string_view kGlobalObject = "__TOLM__";
inline constexpr std::string_view kDeliverFunction = "__deliver";
inline constexpr std::string_view kDragRegionAttribute = "data-tolm-drag-region";

struct GlobalScript {
  std::string_view name;  // "core" for the framework's object, else the module key
  std::string_view source;
};

using GlobalScripts = std::array<GlobalScript, 8>;

const GlobalScripts& global_scripts();

}  // namespace tolm::desktop::config

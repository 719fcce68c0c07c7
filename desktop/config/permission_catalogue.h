// Every permission that the framework's seventeen modules define, and the default set of each module.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolm::desktop::config {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // commands this permission allows
  std::vector<std::string> deny;   // commands this permission denies
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission identifiers, in their stored order
};

struct ModuleManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier, byte order
  std::map<std::string, PermissionSet> permission_sets;
};

// Module key ("autostart", "core:window", ...) → manifest, in byte order of key.
using PermissionCatalogue = std::map<std::string, ModuleManifest>;

PermissionCatalogue permission_catalogue();

// The stem of a command's permissions: "start_dragging" → "start-dragging".
std::string permission_stem(std::string_view command);

// "plugin:" + module key without "core:" + "|" + command.
std::string command_key(std::string_view module_key, std::string_view command);

}  // namespace tolm::desktop::config

/*
 * Decides whether a caller may run a command, from grants compiled into the program.
 * resolved_permissions turns the command list and the window labels into a map from command to
 * grant records, which PermissionAuthority then owns beside the catalogue. Decide asks AnyMatches
 * about the denied map first and the allowed map second; AnyMatches finds the records of the
 * command, and Matches tests each against the caller's window, webview and origin. A decision
 * changes no state.
 */
#include "desktop/config/permission_authority.h"

#include <initializer_list>

namespace tolm::desktop::config {
namespace {

// The resolved grants, in byte order of key. They are the union of the core default sets, the window module's
// start_dragging and set_badge_count, the default sets of autostart, deep-link, log, notification and shell, and
// the dialog's open.
constexpr std::string_view kAllowedCommands[] = {
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:deep-link|get_current",
    "plugin:dialog|open",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:log|log",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_badge_count",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// These are the labels set in console_windows. A window whose label is absent here matches none of
// the grants built from this list.
constexpr std::string_view kGrantedWindows[] = {"boot-error", "main"};

}  // namespace

// Gives each command one record that covers both windows: "plugin:app|name" ends up with a single
// record holding the patterns boot-error and main. The denied map is not filled here, and the
// record's context keeps its default.
base::Result<ResolvedPermissions> resolved_permissions() {
  ResolvedPermissions resolved;
  for (std::string_view key : kAllowedCommands) {
    ResolvedCommand rc;
    for (std::string_view label : kGrantedWindows) {
      auto glob = base::Glob::Compile(label);
      // One bad pattern fails the whole set, and build_app_context turns that into a panic, so no
      // partial grants are ever used.
      if (!glob) return base::Fail(glob.error());
      rc.windows.push_back(std::move(*glob));
    }
    // A key listed twice would gain a second, equal record, which changes no decision because one
    // match is enough.
    resolved.allowed[std::string(key)].push_back(std::move(rc));
  }
  return resolved;
}

PermissionAuthority::PermissionAuthority(PermissionCatalogue catalogue, ResolvedPermissions resolved)
    : catalogue_(std::move(catalogue)), resolved_(std::move(resolved)) {}

bool PermissionAuthority::Matches(const ResolvedCommand& rc, const Caller& caller) {
  // Window and webview patterns are alternatives: a hit in either list will do, and a record with
  // both lists empty matches nobody.
  bool target = false;
  for (const base::Glob& g : rc.windows) target = target || g.Matches(caller.window);
  for (const base::Glob& g : rc.webviews) target = target || g.Matches(caller.webview);
  if (!target) return false;
  // A matching label is not sufficient. If the window main shows a remote page, remote_url is set
  // and a local grant no longer applies.
  if (std::holds_alternative<LocalContext>(rc.context)) return !caller.remote_url.has_value();
  // A remote grant needs a URL to compare; the first operand also guards the dereference in the
  // second.
  return caller.remote_url && std::get<RemoteContext>(rc.context).url.Matches(*caller.remote_url);
}

bool PermissionAuthority::AnyMatches(const CommandMap& map, std::string_view command, const Caller& caller) {
  // Commands are compared exactly; only windows, webviews and URLs use patterns.
  auto it = map.find(std::string(command));
  if (it == map.end()) return false;
  for (const ResolvedCommand& rc : it->second) {
    if (Matches(rc, caller)) return true;
  }
  return false;
}

base::Status PermissionAuthority::Decide(std::string_view command, const Caller& caller) const {
  const bool module_command = command.starts_with("plugin:");
  // Commands without the "plugin:" prefix belong to the application and pass unchecked unless
  // check_app_commands is set. Module commands are always checked.
  if (!module_command && !resolved_.check_app_commands) return base::Ok();
  // Asked before the allowed map so that a denial wins when both match the same caller.
  if (AnyMatches(resolved_.denied, command, caller)) {
    return base::Fail(base::Error::New(std::string(command) + " denied on window " + base::Quote(caller.window)));
  }
  // Refusal is the default: a module command with no record, or with records for other windows
  // only, ends here.
  if (!AnyMatches(resolved_.allowed, command, caller)) {
    return base::Fail(
        base::Error::New(std::string(command) + " not allowed on window " + base::Quote(caller.window)));
  }
  return base::Ok();
}

}  // namespace tolm::desktop::config

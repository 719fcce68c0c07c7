/*
 * Expands a compact static table of modules into the full permission catalogue. Each command in
 * the table yields two permissions, one that allows it and one that denies it, whose identifiers
 * come from permission_stem(). The default sets are copied from the table as identifiers and are
 * not checked against the permissions built beside them. command_key() gives the name under which
 * a command is looked up when a call is decided, so catalogue and allowed map have to agree on its
 * form.
 */
#include "desktop/config/permission_catalogue.h"

#include <initializer_list>
#include <string_view>

namespace tolm::desktop::config {
namespace {

using Names = std::initializer_list<std::string_view>;

// Holds views only: neither the strings nor the lists are owned. That works because the table
// below has static storage, so the arrays behind its initializer lists and the string literals
// last as long as the program. Copying an entry does not copy its lists, and one filled in from a
// temporary list would be left dangling.
struct ModuleEntry {
  std::string_view key;
  // Names as they appear in a call, with underscores; the permissions are derived from them.
  Names commands;
  // Permission identifiers and not command names, so they are written with hyphens and a prefix:
  // "allow-is-enabled" for "is_enabled". The "core" entry has no commands and lists the default
  // sets of other modules instead, each with its full module key.
  Names default_members;
};

// Default members are kept in the order each module stores them; they are not sorted.
const ModuleEntry kModules[] = {
    {"autostart", {"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
      "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
      "supports_multiple_windows", "framework_version", "version"},
     {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
      "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
      "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
      "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {// read-only queries and the maximise toggle, all in the default set
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top",
      "activity_name", "scene_identifier", "internal_toggle_maximize",
      // granted one by one
      "start_dragging", "set_badge_count",
      // never granted
      "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
      "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_label", "set_closable",
      "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
      "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
      "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
      "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
      "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
      "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_resize_dragging", "toggle_maximize",
      "unmaximize", "unminimize"},
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
      "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
      "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
      "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
      "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
      "allow-theme", "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
      "allow-internal-toggle-maximize"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}},
    {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
    {"log", {"log"}, {"allow-log"}},
    {"notification",
     {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener", "cancel",
      "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch", "list_channels",
      "delete_channel", "create_channel", "permission_state"},
     {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
      "allow-register-listener", "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
      "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
      "allow-create-channel", "allow-permission-state"}},
    {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
};

// Stem and command are separate arguments because they can differ: the stem "ask" stands for the
// command "message". The command goes into the allow list of one permission and the deny list of
// the other, and the remaining list stays empty. emplace() keeps an existing entry, so a stem used
// twice in one module would silently leave the first command in place.
void AddPair(ModuleManifest& m, const std::string& stem, const std::string& command) {
  m.permissions.emplace("allow-" + stem, Permission{"allow-" + stem, {command}, {}});
  m.permissions.emplace("deny-" + stem, Permission{"deny-" + stem, {}, {command}});
}

}  // namespace

// Works on a copy and swaps characters one for one, so a name without underscores, such as "emit",
// comes back unchanged. Two commands of one module that differ only in "_" against "-" would get
// the same stem and collide in AddPair().
std::string permission_stem(std::string_view command) {
  std::string stem(command);
  for (char& c : stem) c = c == '_' ? '-' : c;
  return stem;
}

// With the prefix dropped, "core:app" and "version" give "plugin:app|version", while "dialog" and
// "open" give "plugin:dialog|open". A module outside "core:" must therefore not reuse the short
// name of a core module, or the two would share keys.
std::string command_key(std::string_view module_key, std::string_view command) {
  // Tests for the colon too, so the bare key "core" is left whole. Only the local view is
  // shortened, not the caller's string.
  if (module_key.starts_with("core:")) module_key.remove_prefix(5);
  // The parentheses below are needed because += groups from the right; with them, each append acts
  // on key.
  std::string key = "plugin:";
  ((key += module_key) += '|') += command;
  return key;
}

// Builds a new catalogue on every call and hands it over by value, so callers may change their
// copy, and those that need it often should keep it.
PermissionCatalogue permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const ModuleEntry& entry : kModules) {
    ModuleManifest m;
    // The views are turned into owned strings here, in table order. The description stays empty,
    // and permission_sets is left empty for every module.
    m.default_set = PermissionSet{"default", "", std::vector<std::string>(entry.default_members.begin(),
                                                                          entry.default_members.end())};
    for (std::string_view c : entry.commands) AddPair(m, permission_stem(c), std::string(c));
    if (entry.key == "dialog") {  // "ask" and "confirm" are further names for the message dialog
      // These pairs add permissions but no new command: three commands and two extra names give
      // the dialog 5 x 2 = 10 permissions. Granting "allow-ask" thus opens "message" itself.
      AddPair(m, "ask", "message");
      AddPair(m, "confirm", "message");
    }
    // m can be moved from because each pass starts a new one. The map sorts by key, so the order
    // of the table does not matter, but a key listed twice would lose its second entry without an
    // error.
    catalogue.emplace(std::string(entry.key), std::move(m));
  }
  return catalogue;
}

}  // namespace tolm::desktop::config

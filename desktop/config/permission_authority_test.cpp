/*
 * Checks the permission catalogue, the set of granted commands and the decisions on single calls.
 * The catalogue tests build a fresh catalogue, while the grant and decision tests go through one
 * shared Authority(). Resolve() expands grant names through the catalogue, and its result must
 * equal the keys of the allowed map. A command or grant that is added or removed therefore shows
 * up here as a changed count or a set difference.
 */
#include "desktop/config/permission_authority.h"

#include <gtest/gtest.h>

#include <set>

namespace tolm::desktop::config {
namespace {

// Built on the first call and then shared, since a function-local static is initialised once. The
// tests get a const reference, so one test does not change what the next one sees.
const PermissionAuthority& Authority() {
  static const PermissionAuthority authority(permission_catalogue(), *resolved_permissions());
  return authority;
}

// Resolves a grant ("core:default", "core:window:allow-start-dragging", "dialog:allow-open") through the
// catalogue into command keys, following default sets and the "core" set of sets.
void Resolve(const PermissionCatalogue& cat, const std::string& grant, std::set<std::string>& out) {
  // The last colon is the split point because a module key can hold a colon itself:
  // "core:window:allow-start-dragging" gives "core:window" and "allow-start-dragging". A grant
  // without a colon, or with an unknown module, ends in an exception from at().
  const size_t colon = grant.rfind(':');
  const std::string module = grant.substr(0, colon), name = grant.substr(colon + 1);
  const ModuleManifest& m = cat.at(module);
  if (name == "default") {
    for (const std::string& member : m.default_set->members) {
      // Members of an ordinary default set are bare identifiers and need their module in front:
      // "allow-log" becomes "log:allow-log". Members of the "core" set, such as
      // "core:path:default", already hold a colon and are resolved as they stand, one level
      // deeper.
      Resolve(cat, member.find(':') == std::string::npos ? module + ":" + member : member, out);
    }
    return;
  }
  // A deny permission has an empty allow list and so adds nothing; duplicates vanish in the set.
  for (const std::string& c : m.permissions.at(name).allow) out.insert(command_key(module, c));
}

TEST(PermissionCatalogue, ModulesCommandsAndPermissions) {
  const PermissionCatalogue cat = permission_catalogue();
  std::vector<std::string> keys;
  size_t permissions = 0;
  // Pairs and not bare names, because modules share command names such as "set_icon" and
  // "register_listener". The set also folds the dialog's several permissions for "message" into
  // one entry.
  std::set<std::pair<std::string, std::string>> commands;
  for (const auto& [key, m] : cat) {
    keys.push_back(key);
    permissions += m.permissions.size();
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << id;
      for (const std::string& c : p.allow) commands.emplace(key, c);
    }
    // ASSERT and not EXPECT, as the lines below dereference the optional.
    ASSERT_TRUE(m.default_set) << key;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.permission_sets.empty());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window", "deep-link", "dialog", "log", "notification", "shell",
                                            "updater"}));
  // 199 commands with an allow and a deny permission each give 398; the pairs for "ask" and
  // "confirm" bring the total to 402.
  EXPECT_EQ(commands.size(), 199u);
  EXPECT_EQ(permissions, 402u);
  EXPECT_TRUE(cat.at("core").permissions.empty());
  EXPECT_EQ(cat.at("core:window").permissions.size(), 156u);
  EXPECT_EQ(cat.at("core:menu").default_set->members.size(), 22u);
}

TEST(PermissionCatalogue, NamingRule) {
  const PermissionCatalogue cat = permission_catalogue();
  const ModuleManifest& window = cat.at("core:window");
  EXPECT_EQ(window.permissions.at("allow-start-dragging").allow, (std::vector<std::string>{"start_dragging"}));
  EXPECT_EQ(window.permissions.at("deny-start-dragging").deny, (std::vector<std::string>{"start_dragging"}));
  EXPECT_TRUE(window.permissions.at("deny-start-dragging").allow.empty());

  // The stems "message", "ask" and "confirm" each have an allow and a deny permission for the one
  // command "message", which makes 6.
  int about_message = 0;
  for (const auto& [id, p] : cat.at("dialog").permissions) {
    const auto& list = id.starts_with("allow-") ? p.allow : p.deny;
    if (list == std::vector<std::string>{"message"}) ++about_message;
  }
  EXPECT_EQ(about_message, 6);
  EXPECT_EQ(cat.at("dialog").permissions.at("allow-ask").allow, (std::vector<std::string>{"message"}));
}

TEST(ResolvedPermissions, The117GrantsForBothWindows) {
  const auto& allowed = Authority().Allowed();
  ASSERT_EQ(allowed.size(), 117u);
  for (const auto& [key, records] : allowed) {
    // The bounds are the shortest and longest granted keys: "plugin:log|log" has 14 characters,
    // "plugin:menu|set_as_windows_menu_for_nsapp" has 41.
    EXPECT_TRUE(key.size() >= 14 && key.size() <= 41) << key;
    ASSERT_EQ(records.size(), 1u) << key;
    const ResolvedCommand& rc = records[0];
    ASSERT_EQ(rc.windows.size(), 2u);
    EXPECT_EQ(rc.windows[0].Pattern(), "boot-error");
    EXPECT_EQ(rc.windows[1].Pattern(), "main");
    EXPECT_TRUE(rc.webviews.empty());
    EXPECT_FALSE(rc.scope.has_value());
    EXPECT_TRUE(std::holds_alternative<LocalContext>(rc.context));
  }
  EXPECT_TRUE(Authority().Denied().empty());
  EXPECT_FALSE(Authority().ChecksAppCommands());
}

TEST(ResolvedPermissions, AreTheUnionOfTheGrantsOverTheCatalogue) {
  const PermissionCatalogue cat = permission_catalogue();
  std::set<std::string> want;
  // "core:default" gives 92 commands, the two window grants 2, autostart 3, deep-link 1, log 1,
  // notification 16, shell 1 and dialog 1: 117 in all. "dialog:default" would also bring in
  // "message" and "save".
  for (const char* grant : {"core:default", "core:window:allow-start-dragging", "core:window:allow-set-badge-count",
                            "autostart:default", "deep-link:default", "log:default", "notification:default",
                            "shell:default", "dialog:allow-open"}) {
    Resolve(cat, grant, want);
  }
  std::set<std::string> got;
  for (const auto& [key, records] : Authority().Allowed()) got.insert(key);
  EXPECT_EQ(got, want);
}

// "plugin:core:app|version" is refused because granted keys carry the module without "core:". The
// "main-2" row shows that the pattern "main" has to cover the whole label. The last three rows
// have no "plugin:" prefix and pass even from the window "settings".
TEST(PermissionAuthority, DecisionTable) {
  struct Case {
    const char* command;
    const char* window;
    bool remote;
    bool accepted;
  } cases[] = {
      {"plugin:window|start_dragging", "main", false, true},
      {"plugin:window|set_badge_count", "main", false, true},
      {"plugin:window|internal_toggle_maximize", "boot-error", false, true},
      {"plugin:window|set_title", "main", false, false},
      {"plugin:window|close", "main", false, false},
      {"plugin:window|minimize", "main", false, false},
      {"plugin:dialog|open", "main", false, true},
      {"plugin:dialog|message", "main", false, false},
      {"plugin:dialog|save", "main", false, false},
      {"plugin:shell|open", "boot-error", false, true},
      {"plugin:shell|execute", "main", false, false},
      {"plugin:shell|spawn", "main", false, false},
      {"plugin:shell|kill", "main", false, false},
      {"plugin:shell|stdin_write", "main", false, false},
      {"plugin:updater|check", "main", false, false},
      {"plugin:updater|download", "boot-error", false, false},
      {"plugin:updater|download_and_install", "main", false, false},
      {"plugin:updater|install", "main", false, false},
      {"plugin:app|version", "main", false, true},
      {"plugin:core:app|version", "main", false, false},
      {"plugin:log|log", "settings", false, false},
      {"plugin:notification|notify", "main-2", false, false},
      {"plugin:log|log", "main", true, false},  // a page that is not one of the shell's own
      {"boot_failures", "settings", false, true},
      {"retry_boot", "main", false, true},
      {"window_chrome", "boot-error", false, true},
  };
  for (const Case& c : cases) {
    Caller caller{c.window, c.window, c.remote ? std::optional<std::string_view>("https://elsewhere.example/")
                                               : std::nullopt};
    EXPECT_EQ(Authority().Decide(c.command, caller).has_value(), c.accepted) << c.command << " from " << c.window;
  }
}

TEST(PermissionAuthority, BothWindowsGetTheSameCommands) {
  const PermissionCatalogue cat = permission_catalogue();
  for (const auto& [module, m] : cat) {
    for (const auto& [id, p] : m.permissions) {
      for (const std::string& c : p.allow) {
        // Runs over granted and ungranted commands alike, so a command open to just one of the two
        // windows fails the test.
        const std::string key = command_key(module, c);
        EXPECT_EQ(Authority().Decide(key, {"main", "main", std::nullopt}).has_value(),
                  Authority().Decide(key, {"boot-error", "boot-error", std::nullopt}).has_value())
            << key;
      }
    }
  }
}

}  // namespace
}  // namespace tolm::desktop::config

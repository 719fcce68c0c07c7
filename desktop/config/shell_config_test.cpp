// The built-in configuration, value by value.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "desktop/config/app_context.h"
#include "desktop/config/identity.h"

namespace tolm::desktop::config {
namespace {

// Builds the context on the first call and hands the same object to later tests, so references
// taken into its config stay valid after the call returns. It is const because the tests share it.
const AppContext& Context() {
  static const AppContext ctx = build_app_context(embedded_console_assets());
  return ctx;
}

TEST(ShellConfig, Identity) {
  const AppContext& ctx = Context();
  EXPECT_EQ(ctx.config.product_name, "Tolm");
  EXPECT_EQ(ctx.config.version, "0.7.1");
  EXPECT_EQ(ctx.config.identifier, "app.tolm.desktop");
  EXPECT_FALSE(ctx.config.main_binary_name.has_value());
  EXPECT_EQ(ctx.package.name, "Tolm");
  // The package holds the version as parsed fields, while the config above keeps the text; both
  // must state 0.7.1.
  EXPECT_EQ(ctx.package.version, (SemVer{0, 7, 1, "", ""}));
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.package_name, "tolm-desktop");
  EXPECT_FALSE(ctx.package.description.empty());
  EXPECT_FALSE(ctx.icon.has_value());
  EXPECT_TRUE(ctx.config.app.with_global_scripting);
}

TEST(ShellConfig, BuildAndPackagingSettings) {
  const ShellConfig& c = Context().config;
  // buffer() is the whole URL text, so this pins the trailing slash too; host and port below come
  // from the parsed parts.
  EXPECT_EQ(c.build.dev_url.buffer(), "http://localhost:5173/");
  EXPECT_EQ(c.build.dev_url.host(), "localhost");
  EXPECT_EQ(c.build.dev_url.port_number(), 5173);
  EXPECT_TRUE(c.build.frontend_dist.starts_with("../../"));
  EXPECT_EQ(c.bundle.icons,
            (std::vector<std::string>{"icons/icon.icns", "icons/icon.ico", "icons/32x32.png", "icons/128x128.png"}));
  EXPECT_EQ(c.bundle.external_bins, (std::vector<std::string>{"binaries/tolm-daemon", "binaries/tolm-gateway"}));
}

TEST(ShellConfig, DefaultWindowIcon) {
  const Icon icon = Context().default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 * 32 pixels of four bytes make 4096. Fatal on a mismatch, because the checks below index
  // into the pixels.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // icon is a copy of the context's Icon, so equal data pointers show that rgba refers to shared
  // pixels.
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data()) << "used in place, not copied";
  EXPECT_EQ(icon.rgba[3], 0) << "corner is transparent";
  // Rows are stored one after another, four bytes a pixel: row 28, column 8 starts at byte (28 *
  // 32 + 8) * 4 = 3616.
  const uint8_t* green = &icon.rgba[(28 * 32 + 8) * 4];
  EXPECT_EQ(std::vector<uint8_t>(green, green + 4), (std::vector<uint8_t>{138, 209, 46, 255}));
  // Row 16, column 15 starts at byte (16 * 32 + 15) * 4 = 2108, an opaque white pixel.
  const uint8_t* letter = &icon.rgba[(16 * 32 + 15) * 4];
  EXPECT_EQ(std::vector<uint8_t>(letter, letter + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(ShellConfig, GlobalScriptsFrameworkFirstThenSevenModules) {
  const GlobalScripts& s = *Context().scripts;
  std::vector<std::string_view> names;
  for (const GlobalScript& g : s) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"core", "autostart", "deep-link", "dialog", "log", "notification",
                                                  "shell", "updater"}));
  // Property names in the order of the scripts after "core"; they match the script names except
  // that deep-link becomes deepLink.
  const char* properties[] = {"autostart", "deepLink", "dialog", "log", "notification", "shell", "updater"};
  // Starts at 1 because "core" has no property here, hence the shift by one: s[2], deep-link, is
  // checked against properties[1].
  for (size_t i = 1; i < s.size(); ++i) {
    EXPECT_NE(s[i].source.find("if (!t) return;"), std::string_view::npos) << s[i].name;
    EXPECT_NE(s[i].source.find(std::string("'") + properties[i - 1] + "'"), std::string_view::npos) << s[i].name;
  }
}

TEST(ShellConfig, ContentSecurityPolicyByteForByte) {
  const std::string want =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http://localhost:47330 "
      "http://127.0.0.1:47330 http://localhost:47340 http://127.0.0.1:47340 http://localhost:47350 "
      "http://127.0.0.1:47350 http://localhost:47360 http://127.0.0.1:47360; connect-src 'self' "
      "http://localhost:47330 http://127.0.0.1:47330 http://localhost:47340 http://127.0.0.1:47340 "
      "http://localhost:47350 http://127.0.0.1:47350 http://localhost:47360 http://127.0.0.1:47360 "
      "https://cloud.example https://metrics.example ipc: http://ipc.localhost";
  EXPECT_EQ(content_security_policy("https://cloud.example", "https://metrics.example"), want);

  // The built-in one uses the build's origins and splits into four directives in order.
  const std::string& csp = Context().config.app.security.csp;
  std::vector<std::string> names;
  // Cuts at "; ": in "default-src 'self'; style-src ..." end is 18 and the next start 20. For the
  // last directive end is npos, so the length end - start runs past the text and substr stops at
  // its end.
  for (size_t start = 0;;) {
    const size_t end = csp.find("; ", start);
    const std::string directive = csp.substr(start, end - start);
    names.push_back(directive.substr(0, directive.find(' ')));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "style-src", "img-src", "connect-src"}));
  EXPECT_EQ(csp.find("47342"), std::string::npos) << "the gateway stays unreachable";
  // The loop above cuts at "; " and would not notice a bare semicolon at the end.
  EXPECT_FALSE(csp.ends_with(";"));
}

TEST(ShellConfig, ModuleSettings) {
  const ModuleSettings& m = Context().config.plugins;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.count("autostart"), 0u);
  // Comparing the serialized text covers the nesting and rules out extra keys.
  EXPECT_EQ(boost::json::serialize(m.at("deep-link")), R"({"desktop":{"schemes":["tolm"]}})");
  const boost::json::object& updater = m.at("updater").as_object();
  EXPECT_EQ(updater.size(), 2u);
  const boost::json::array& endpoints = updater.at("endpoints").as_array();
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint(endpoints[0].as_string());
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/stable/latest.json"));
  EXPECT_EQ(updater.at("pubkey").as_string().size(), 152u);
}

TEST(ConsoleWindows, MainThenBootError) {
  const auto& w = Context().config.app.windows;
  // Position matters: the checks below take the first entry as the main window and the second as
  // the boot error window, so a wrong count must stop here.
  ASSERT_EQ(w.size(), 2u);
  const WindowDefinition& main = w[0];
  const WindowDefinition& splash = w[1];

  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, WindowUrl(AppPage{"index.html"}));
  EXPECT_EQ(main.title, "Tolm");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 980);
  EXPECT_EQ(main.min_height, 640);
  EXPECT_EQ(main.title_bar_style, TitleBarStyle::kOverlay);
  EXPECT_EQ(main.traffic_light_position, (LogicalPosition{19, 18}));
  EXPECT_TRUE(main.hidden_title);

  EXPECT_EQ(splash.label, "boot-error");
  EXPECT_EQ(splash.url, WindowUrl(AppPage{"boot-error.html"}));
  // The dash is written as its three UTF-8 bytes. The space after \x94 also ends the escape, which
  // would otherwise swallow the b of boot as a hex digit.
  EXPECT_EQ(splash.title, "Tolm \xE2\x80\x94 boot failed");
  // size() counts bytes: 5 for "Tolm ", 3 for the dash, 12 for " boot failed".
  EXPECT_EQ(splash.title.size(), 20u);
  EXPECT_EQ(splash.width, 720);
  EXPECT_EQ(splash.height, 520);
  // An optional tests true when it holds a value, so even a limit of 0 would fail here.
  EXPECT_FALSE(splash.min_width || splash.min_height || splash.max_width || splash.max_height);
  EXPECT_EQ(splash.title_bar_style, TitleBarStyle::kVisible);
  EXPECT_FALSE(splash.traffic_light_position);
  EXPECT_FALSE(splash.hidden_title);

  for (const WindowDefinition* d : {&main, &splash}) {
    SCOPED_TRACE(d->label);
    EXPECT_TRUE(d->create);
    EXPECT_FALSE(d->visible) << "both windows start hidden";
    EXPECT_FALSE(d->center);
    EXPECT_FALSE(d->x || d->y);
    EXPECT_FALSE(d->max_width || d->max_height);
    EXPECT_TRUE(d->resizable && d->maximizable && d->minimizable && d->closable);
    EXPECT_TRUE(d->focus && d->focusable && d->decorations && d->shadow);
    EXPECT_FALSE(d->fullscreen || d->transparent || d->maximized || d->always_on_top || d->always_on_bottom);
    EXPECT_FALSE(d->skip_taskbar || d->content_protected || d->visible_on_all_workspaces || d->incognito);
    EXPECT_FALSE(d->user_agent || d->proxy_url || d->parent || d->devtools || d->theme || d->data_directory);
    EXPECT_FALSE(d->zoom_hotkeys_enabled || d->use_https_scheme || d->javascript_disabled);
    EXPECT_TRUE(d->drag_drop_enabled && d->allow_link_preview && d->general_autofill_enabled);
    EXPECT_EQ(d->scroll_bar_style, ScrollBarStyle::kDefault);
  }
}

}  // namespace
}  // namespace tolm::desktop::config

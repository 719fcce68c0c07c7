// The module commands that the console pages use: window drag and maximise, events, app identity, log, opening
// web links, the folder dialog, notifications and developer tools.
#include <spdlog/spdlog.h>

#include <algorithm>

#include <boost/json/serialize.hpp>

#include "base/error.h"
#include "base/json/writer.h"
#include "desktop/framework/app_layout.h"
#include "desktop/framework/deep_link.h"
#include "desktop/framework/desktop_entry.h"
#include "desktop/framework/own_process.h"
#include "desktop/framework/shell_open.h"
#include "desktop/src/lib/shell_log.h"
#include "desktop/webview/window.h"

namespace tolm::desktop::webview {
namespace {

using framework::CommandCall;
using framework::reject_text;
using framework::Resolve;
using framework::Responder;

// Resolve carries JSON text, so this is the literal null, the answer of commands that have nothing
// to return.
const Resolve kNull{"null"};

// A missing key and a value that is not a string both read as an empty string, so callers can't
// tell them apart. The arguments have to be a JSON object.
std::string StringArg(const CommandCall& c, std::string_view key) {
  const boost::json::value* v = c.args.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A page's text for the shell's log: as it is, unless it holds a control character (a line break among them); then
// quoted with escapes, so that one call stays one line and nothing in it passes for a line of the shell's own.
std::string OneLogLine(std::string text) {
  // The bytes are compared as unsigned: with a signed char, the bytes of UTF-8 text from 0x80 up
  // would be negative, count as below 0x20 and get accented text quoted.
  const bool plain = std::ranges::none_of(text, [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
  return plain ? text : base::Quote(text);
}

// Ends what plugin:dialog|open began: it takes over the heap-allocated Responder and the caller's
// reference to the dialog, so it must run only once for each dialog. The page gets null on
// anything but acceptance, an array of paths when several may be chosen, and otherwise one path as
// a string.
void FolderDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Responder> respond(static_cast<Responder*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    (*respond)(kNull);
  } else if (gtk_file_chooser_get_select_multiple(chooser)) {
    std::string out;
    base::json::Writer w(out);
    w.BeginArray();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) w.String(static_cast<const char*>(f->data));
    // Both the list and the names in it belong to the caller; the writer has already put the names
    // into the JSON text.
    g_slist_free_full(files, g_free);
    w.EndArray();
    (*respond)(Resolve{out});
  } else {
    // GTK gives null when the choice has no local path; the page then gets null, as if it had
    // cancelled.
    gchar* file = gtk_file_chooser_get_filename(chooser);
    (*respond)(file ? Resolve{base::json::Quoted(file)} : kNull);
    g_free(file);
  }
  g_object_unref(dialog);
}

// Ends the asynchronous Notify call and frees the Responder allocated for it. The notification's
// id in the reply is dropped, so the page learns only that the service accepted the call, or the
// error text.
void NotifyFinished(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Responder> respond(static_cast<Responder*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &err);
  if (!reply) {
    (*respond)(reject_text(std::string("notification: ") + (err ? err->message : "not delivered")));
    if (err) g_error_free(err);
    return;
  }
  g_variant_unref(reply);
  (*respond)(kNull);
}

}  // namespace

// Fills the router with handlers keyed "plugin:module|command". Each handler answers through its
// Responder once on every path, mostly before it returns; the folder dialog and a sent
// notification move the Responder to the heap and answer from a GLib callback. Many handlers
// capture this, so the app has to outlive their use.
void WebviewApp::RegisterModules() {
  auto window_command = [this](std::string name, std::function<framework::CommandAnswer(Window&)> body) {
    router_.AddModuleCommand("plugin:window|" + name, [this, body](const CommandCall& c, Responder r) {
      // The window is looked up by its label at each call, not at registration, since windows can
      // come and go in between.
      Window* w = Find(c.window);
      r(w ? body(*w) : reject_text("no window labelled " + base::Quote(c.window)));
    });
  };
  window_command("start_dragging", [](Window& w) -> framework::CommandAnswer {
    // GTK hands the drag to the window manager, which needs the button, root coordinates and time
    // of a real press. The page's call brings none of them, so they come from the press kept on
    // the window.
    if (!w.press) return reject_text("no pointer press to drag the window from");
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(w.press->button), w.press->x_root,
                               w.press->y_root, w.press->time);
    return kNull;
  });
  window_command("internal_toggle_maximize", [](Window& w) -> framework::CommandAnswer {
    // A window that may not be maximised is left as it is and the call still succeeds, so the page
    // need not know the window's settings.
    if (!w.def.resizable || !w.def.maximizable) return kNull;
    GtkWindow* win = GTK_WINDOW(w.window);
    gtk_window_is_maximized(win) ? gtk_window_unmaximize(win) : gtk_window_maximize(win);
    return kNull;
  });
  // This desktop has no taskbar badges: the window keeps the count, which shows nowhere; null clears it.
  router_.AddModuleCommand("plugin:window|set_badge_count", [this](const CommandCall& c, Responder r) {
    Window* w = Find(c.window);
    if (!w) return r(reject_text("no window labelled " + base::Quote(c.window)));
    const boost::json::value* v = c.args.as_object().if_contains("value");
    // A fraction such as 2.5 is rejected before the stored count changes; a missing value is
    // treated like null.
    if (v && !v->is_null() && !v->is_int64()) return r(reject_text("the badge count must be a whole number or null"));
    // Only counts above zero are kept: 3 stores 3, while 0 and -2 clear the badge just as null
    // does.
    w->badge = v && v->is_int64() && v->as_int64() > 0 ? std::optional<int64_t>(v->as_int64()) : std::nullopt;
    r(kNull);
  });

  router_.AddModuleCommand("plugin:event|emit", [this](const CommandCall& c, Responder r) {
    const boost::json::value* payload = c.args.as_object().if_contains("payload");
    // The payload goes on as JSON text, and a missing one becomes null, so the script always has a
    // value to deliver.
    auto sent = Emit(StringArg(c, "event"), payload ? boost::json::serialize(*payload) : "null");
    r(sent ? framework::CommandAnswer(kNull) : reject_text(sent.error().Text()));
  });
  router_.AddModuleCommand("plugin:event|emit_to", [this](const CommandCall& c, Responder r) {
    Window* target = Find(StringArg(c, "target"));
    // An event for a label that no window has is dropped and still answered as a success, unlike
    // the window commands, which reject an unknown label.
    if (!target) return r(kNull);
    const boost::json::value* payload = c.args.as_object().if_contains("payload");
    Deliver(*target, DeliverScript(StringArg(c, "event"), payload ? boost::json::serialize(*payload) : "null"));
    r(kNull);
  });
  // Listeners live in the page; the shell delivers every event to every page of its own.
  for (const char* c : {"plugin:event|listen", "plugin:event|unlisten"}) {
    router_.AddModuleCommand(c, [](const CommandCall&, Responder r) { r(kNull); });
  }

  // These answers can't change while the program runs, so they are worked out once here. The
  // WebKit functions report the library loaded at run time, not the headers the program was built
  // with.
  const std::pair<const char*, std::string> identity[] = {
      {"plugin:app|name", context_.package.name},
      {"plugin:app|version", context_.package.version.Text()},
      {"plugin:app|identifier", context_.config.identifier},
      {"plugin:app|framework_version", std::to_string(webkit_get_major_version()) + "." +
                                           std::to_string(webkit_get_minor_version()) + "." +
                                           std::to_string(webkit_get_micro_version())},
  };
  for (const auto& [key, value] : identity) {
    // The closure keeps its own quoted copy, because the identity array is gone once
    // RegisterModules returns.
    router_.AddModuleCommand(key, [json = base::json::Quoted(value)](const CommandCall&, Responder r) {
      r(Resolve{json});
    });
  }

  router_.AddModuleCommand("plugin:log|log", [](const CommandCall& c, Responder r) {
    const boost::json::object& a = c.args.as_object();
    const boost::json::value* level = a.if_contains("level");
    // A level that is missing or not an integer counts as 3, which is info.
    const int64_t n = level && level->is_int64() ? level->as_int64() : 3;
    static constexpr spdlog::level::level_enum kLevels[] = {spdlog::level::trace, spdlog::level::debug,
                                                             spdlog::level::info, spdlog::level::warn,
                                                             spdlog::level::err};
    // The page's levels run from 1 to 5 and the table from 0 to 4: 1 gives trace and 5 gives err.
    // Clamping comes before the subtraction, so 0 also gives trace and 9 gives err, and the index
    // stays inside the table.
    const auto lvl = kLevels[std::clamp<int64_t>(n, 1, 5) - 1];
    // Where the page called from: "file:line:column", after the calling function when the page names one.
    std::string where = OneLogLine(StringArg(c, "file"));
    for (const char* key : {"line", "column"}) {
      const boost::json::value* n = a.if_contains(key);
      // Stops at the first missing number, so a column is never shown in the place of a line: file
      // a.js with column 7 but no line stays "a.js".
      if (!n || !n->is_int64()) break;
      where += ":" + std::to_string(n->as_int64());
    }
    if (const std::string function = OneLogLine(StringArg(c, "location")); !function.empty()) {
      where = where.empty() ? function : function + " at " + where;
    }
    // Through the shell's one facility, so the page's lines land in the shell's log files with its own.
    log::Target(log::kWebview)
        ->log(lvl, "[webview:{}] {}{}", c.window, OneLogLine(StringArg(c, "message")),
              where.empty() ? "" : " (" + where + ")");
    r(kNull);
  });

  router_.AddModuleCommand("plugin:shell|open", [this](const CommandCall& c, Responder r) {
    const std::string url = StringArg(c, "path");
    // The check has to come first, as open_external gets the page's text unchanged. A missing path
    // reaches the check as an empty string.
    if (auto ok = framework::check_web_url(url); !ok) return r(reject_text(ok.error().Text()));
    auto opened = options_.open_external(url);
    r(opened ? framework::CommandAnswer(kNull) : reject_text(opened.error().Text()));
  });

  router_.AddModuleCommand("plugin:dialog|open", [this](const CommandCall& c, Responder r) {
    const boost::json::value* opts = c.args.as_object().if_contains("options");
    const boost::json::object empty;
    // Options that are missing or not an object read as an empty object: every flag is then false,
    // which gives a chooser for one file with no title set.
    const boost::json::object& o = opts && opts->is_object() ? opts->as_object() : empty;
    auto flag = [&](const char* key) {
      const boost::json::value* v = o.if_contains(key);
      return v && v->is_bool() && v->as_bool();
    };
    const boost::json::value* title = o.if_contains("title");
    Window* w = Find(c.window);
    // An unknown calling window leaves the dialog without a parent rather than failing the call.
    // The two null labels select GTK's own button texts.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title && title->is_string() ? title->as_string().c_str() : nullptr, w ? GTK_WINDOW(w->window) : nullptr,
        flag("directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), flag("multiple"));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The handler returns while the dialog is still open, so the Responder has to live on the heap
    // until FolderDialogResponse takes it.
    g_signal_connect(dialog, "response", G_CALLBACK(&FolderDialogResponse), new Responder(std::move(r)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });

  // Desktop notifications need no permission here; they go to the session's notification service.
  router_.AddModuleCommand("plugin:notification|is_permission_granted",
                           [](const CommandCall&, Responder r) { r(Resolve{"true"}); });
  for (const char* c : {"plugin:notification|request_permission", "plugin:notification|permission_state"}) {
    router_.AddModuleCommand(c, [](const CommandCall&, Responder r) { r(Resolve{"\"granted\""}); });
  }
  router_.AddModuleCommand("plugin:notification|notify", [this](const CommandCall& c, Responder r) {
    const boost::json::value* opts = c.args.as_object().if_contains("options");
    auto text = [&](const char* key) {
      const boost::json::value* v = opts && opts->is_object() ? opts->as_object().if_contains(key) : nullptr;
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    GError* err = nullptr;
    // GLib shares one session connection within the process; this call adds a reference, and may
    // block while the connection is first made.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      r(reject_text(std::string("notification: ") + (err ? err->message : "no session bus")));
      if (err) g_error_free(err);
      return;
    }
    // Replaces id 0 asks for a new notification, the two null builders stand for empty actions and
    // hints, and the expiry of -1 leaves the display time to the service. A reply that takes over
    // 5000 ms, or is not a single uint32, reaches NotifyFinished as an error.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", context_.package.name.c_str(), 0u, "", text("title").c_str(),
                      text("body").c_str(), nullptr, nullptr, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &NotifyFinished, new Responder(std::move(r)));
    // The pending call holds its own reference to the connection, so this one can go before the
    // reply arrives.
    g_object_unref(bus);
  });

  // Start at login through the desktop's autostart folder, with no extra arguments for the started program.
  auto autostart = [this](std::function<framework::CommandAnswer(const framework::Autostart&)> body) {
    // The paths are resolved anew at each call, and the body runs only when both are known. If
    // both fail, the page sees the error for the config folder.
    return [this, body](const CommandCall&, Responder r) {
      auto home = framework::config_home();
      auto program = framework::own_executable();
      if (!home || !program) return r(reject_text((!home ? home.error() : program.error()).Text()));
      r(body(framework::Autostart(*home, context_.config.identifier, context_.config.product_name,
                                  framework::launch_path(*program))));
    };
  };
  auto status_answer = [](const base::Status& s) -> framework::CommandAnswer {
    return s ? framework::CommandAnswer(kNull) : reject_text(s.error().Text());
  };
  router_.AddModuleCommand("plugin:autostart|is_enabled", autostart([](const framework::Autostart& a) {
    auto on = a.IsEnabled();
    // A state that can't be determined is rejected, so the page can tell it from a plain false.
    return on ? framework::CommandAnswer(Resolve{*on ? "true" : "false"}) : reject_text(on.error().Text());
  }));
  // status_answer is captured by value, as the local lambda is gone by the time a page calls.
  router_.AddModuleCommand("plugin:autostart|enable", autostart([status_answer](const framework::Autostart& a) {
    return status_answer(a.Enable());
  }));
  router_.AddModuleCommand("plugin:autostart|disable", autostart([status_answer](const framework::Autostart& a) {
    return status_answer(a.Disable());
  }));

  // The links the program was started with; null when there were none.
  router_.AddModuleCommand("plugin:deep-link|get_current", [this](const CommandCall&, Responder r) {
    auto args = framework::own_arguments();
    if (!args) return r(reject_text(args.error().Text()));
    const std::vector<std::string> links = framework::deep_links_in(*args, DeepLinkSchemes());
    if (links.empty()) return r(kNull);
    std::string out;
    base::json::Writer w(out);
    w.BeginArray();
    for (const std::string& l : links) w.String(l);
    w.EndArray();
    r(Resolve{out});
  });

  router_.AddModuleCommand("plugin:webview|internal_toggle_devtools", [this](const CommandCall& c, Responder r) {
    Window* w = Find(c.window);
    // Outside a debug build this rejects every call; in a debug build the same text answers an
    // unknown window.
    if (!kDebugBuild || !w) return r(reject_text("developer tools are not available in this build"));
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    // WebKit returns the inspector's own view only while it is loaded, and null before it opens or
    // after it closes, so this serves as the test for open.
    webkit_web_inspector_get_web_view(inspector) ? webkit_web_inspector_close(inspector)
                                                 : webkit_web_inspector_show(inspector);
    r(kNull);
  });
}

}  // namespace tolm::desktop::webview

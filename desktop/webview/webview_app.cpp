/*
 * Builds the configured GTK windows around WebKit views and carries traffic between their pages
 * and the shell. A page gets its files through the app's URI scheme, sends commands as script
 * messages that the router answers, and receives events as JavaScript evaluated in its view. GLib
 * callbacks enter through Signals, whose user data is a raw pointer to a window or the app, so
 * handlers are disconnected before those objects go away. Window operations and events pass
 * through Post, which moves them to the loop thread recorded by the constructor and again by Run.
 */
#include "desktop/webview/webview_app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "base/json/writer.h"
#include "desktop/config/global_scripts.h"
#include "desktop/framework/app_layout.h"
#include "desktop/framework/deep_link.h"
#include "desktop/framework/desktop_entry.h"
#include "desktop/framework/own_process.h"
#include "desktop/src/lib/shell_log.h"
#include "desktop/webview/window.h"

namespace tolm::desktop::webview {


namespace {

std::string OriginOf(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const size_t path = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path));
}

bool IsWebUrl(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

// GLib signal handlers, each with the window (or app) as its user data.
struct WebviewApp::Signals {
  // Every path through this handler finishes the request exactly once, with an error or a
  // response; an unfinished request would leave the page waiting.
  static void SchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<WebviewApp*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // The added slash ends the host part, so a host that merely begins with the same text as the
    // app's origin does not match.
    if (!uri.starts_with(std::string(kAppOrigin) + "/")) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto served = app->assets_.Serve(webkit_uri_scheme_request_get_path(request));
    if (!served) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().Text().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const gsize size = served->body.size();
    // g_bytes_new copies the body, so the stream stays readable after served goes out of scope at
    // the end of this handler.
    GBytes* bytes = g_bytes_new(served->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
    // The policy travels as a response header and is sent only when the asset server supplied one
    // for this file.
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only our own references; WebKit holds the ones it needs until the body has been
    // read.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Hands the message to the router with the window's label and the page's current address, and
  // passes the router's envelope back as the script's reply. TRUE tells WebKit that the reply is
  // taken care of here, even if it comes after this handler has returned.
  static gboolean ScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
    auto* w = static_cast<Window*>(data);
    gchar* text = jsc_value_to_string(value);
    const std::string message = text ? text : "";
    g_free(text);
    const char* page = webkit_web_view_get_uri(w->view);
    JSCContext* context = jsc_value_get_context(value);
    // The context and the reply are only borrowed during the signal. The extra references keep
    // both alive until the callback answers, and it releases them there.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    // Copies of the callback share this flag. Only the first answer gets through; a second would
    // use a reply and a context that were already released.
    auto answered = std::make_shared<bool>(false);
    w->app->router_.Handle(message, w->def.label, page ? page : "", [context, reply, answered](std::string envelope) {
      if (*answered) return;
      *answered = true;
      JSCValue* result = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    return TRUE;
  }

  // Rules on navigations and new windows only. FALSE leaves other decisions, such as those about
  // responses, to WebKit's default, while TRUE says that use or ignore has already been called.
  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (w->app->AllowNavigation(*w, uri, link, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // WebKit also reports the finished event after a failed load, so loaded means that loading has
  // ended, not that it succeeded.
  static void LoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
    if (event == WEBKIT_LOAD_FINISHED) w->loaded = true;
  }

  // Keeps the screen coordinates and the event time because a window drag started later needs the
  // original press. FALSE lets the click go on to the page.
  static gboolean ButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event->button == GDK_BUTTON_PRIMARY) {
      w->press = Window::Press{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                               event->time};
    }
    return FALSE;
  }

  // Runs the hooks in the order they were added; FALSE lets GTK carry on with its own focus
  // handling.
  static gboolean FocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    for (auto& hook : w->focus_hooks) hook();
    return FALSE;
  }

  static gboolean Delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->app->OnCloseRequest(*w);
    return TRUE;  // windows are hidden, never destroyed: start-up code addresses them by label for the whole run
  }

  static gboolean RunTask(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source makes the task run once, and the removal in turn calls FreeTask. The
    // task is therefore freed there and not here.
    return G_SOURCE_REMOVE;
  }
  static void FreeTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }
};

// The asset server and the router are built from context_, so context_ must stay declared before
// them in the class. The scheme and the modules are set up before the windows, because
// CreateWindow ends by starting a page load.
WebviewApp::WebviewApp(config::AppContext context, Options options)
    : context_(std::move(context)),
      options_(std::move(options)),
      assets_(*context_.assets, context_.config.app.security.csp),
      router_(context_.authority, std::string(kAppOrigin)),
      loop_thread_(std::this_thread::get_id()) {
  if (!options_.open_external) {
    options_.open_external = [](const std::string& url) -> base::Status {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        // The text is copied out before the error is freed; the fallback covers a failure that set
        // no error.
        std::string text = err ? err->message : "no handler";
        if (err) g_error_free(err);
        return base::Fail(base::Error::New("open " + url + ": " + text));
      }
      return base::Ok();
    };
  }
  web_context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  const std::string scheme(kAppScheme);
  // Marks the scheme as secure, so that WebKit does not treat the app's pages as insecure content,
  // and as open to CORS requests. Both apply to this web context only, the one the windows' views
  // are created with.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &Signals::SchemeRequest, this, nullptr);
  RegisterModules();
  for (const config::WindowDefinition& def : context_.config.app.windows) {
    // A definition with create unset gets no window, so its label is later reported as unknown.
    if (def.create) CreateWindow(def);
  }
}

// Handlers go first, matched by their window pointer, so that destroying the widgets cannot call
// back into this object. The view needs no unref of its own: its container holds it and releases
// it with the window. The Window structs themselves live until windows_ is destroyed after this
// body.
WebviewApp::~WebviewApp() {
  for (auto& [label, w] : windows_) {
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    gtk_widget_destroy(w->window);
    g_object_unref(w->content);
    if (w->icon) g_object_unref(w->icon);
  }
  if (web_context_) g_object_unref(web_context_);
}

// Builds from the inside out: scripts and message handler, then the view that uses them, then the
// GTK window, and last the page load. The raw pointer w given to the signals stays valid when
// owned moves into the map, since only the unique_ptr moves and not the Window.
void WebviewApp::CreateWindow(const config::WindowDefinition& def) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->app = this;
  w->def = def;

  w->content = webkit_user_content_manager_new();
  for (const config::GlobalScript& s : *context_.scripts) {
    const std::string source(s.source);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  }
  const std::string handler(config::kMessageHandler);
  // The part after "::" limits the handler to messages sent under this name. It is connected
  // before the name is registered, so no message can arrive without a receiver.
  g_signal_connect(w->content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&Signals::ScriptMessage), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // Developer tools only in debug builds, whatever a window asks for.
  webkit_settings_set_enable_developer_extras(settings, kDebugBuild && def.devtools.value_or(true));
  webkit_settings_set_enable_javascript(settings, !def.javascript_disabled);
  if (def.user_agent) webkit_settings_set_user_agent(settings, def.user_agent->c_str());
  // The web context and the content manager can be set only while the view is being constructed,
  // hence g_object_new with properties instead of setters afterwards.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Signals::DecidePolicy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Signals::LoadChanged), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Signals::ButtonPress), w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, def.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(def.width), static_cast<int>(def.height));
  GdkGeometry hints{};
  int mask = 0;
  // GTK reads only the hint fields named in mask. When one side of a pair is missing it gets a
  // value that does not limit: 0 for a minimum, 32767 for a maximum. A max_width of 800 alone thus
  // gives 800 by 32767.
  if (def.min_width || def.min_height) {
    hints.min_width = static_cast<int>(def.min_width.value_or(0));
    hints.min_height = static_cast<int>(def.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (def.max_width || def.max_height) {
    hints.max_width = static_cast<int>(def.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<int>(def.max_height.value_or(G_MAXINT16));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(win, def.resizable);
  gtk_window_set_decorated(win, def.decorations);
  gtk_window_set_deletable(win, def.closable);
  gtk_window_set_skip_taskbar_hint(win, def.skip_taskbar);
  gtk_window_set_keep_above(win, def.always_on_top);
  gtk_window_set_keep_below(win, def.always_on_bottom);
  gtk_window_set_accept_focus(win, def.focusable);
  gtk_window_set_focus_on_map(win, def.focus);
  if (def.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // A position counts only when both coordinates are given; a single one is ignored.
  if (def.x && def.y) gtk_window_move(win, static_cast<int>(*def.x), static_cast<int>(*def.y));
  // Each pixel takes four bytes, so the row stride is width times 4, or 128 bytes for an icon 32
  // pixels wide.
  const config::Icon& icon = context_.default_window_icon;
  // The pixels stay in the program's data; the pixbuf only points at them.
  w->icon = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                     icon.width * 4, nullptr, nullptr);
  gtk_window_set_icon(win, w->icon);
  // The container takes over the view's floating reference. The view is shown right away because
  // showing the window later does not show its children.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Signals::Delete), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&Signals::FocusIn), w);
  // Realised but not shown: the page loads and runs while the window stays invisible.
  gtk_widget_realize(w->window);

  std::string url;
  if (const auto* page = std::get_if<config::AppPage>(&def.url)) {
    url = std::string(kAppOrigin) + "/" + page->path;
  } else {
    url = std::get<config::ExternalPage>(def.url).url;
    // Stays empty for windows that start on an app page; AllowNavigation reads empty as no further
    // origin.
    w->allowed_origin = OriginOf(url);
  }
  windows_.emplace(def.label, std::move(owned));
  webkit_web_view_load_uri(w->view, url.c_str());
  if (def.visible) gtk_widget_show(w->window);
}

// The map is filled during construction and no method here erases from it. That lets other threads
// look up labels, and lets a returned pointer stay good until the app is destroyed.
WebviewApp::Window* WebviewApp::Find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool WebviewApp::AllowNavigation(Window& w, const std::string& uri, bool user_link, bool new_window) {
  // The emptiness test matters because OriginOf also gives "" for addresses without "://". Without
  // it, "mailto:a" would match a window that has no allowed origin.
  const bool own = router_.IsAppPage(uri) || (!w.allowed_origin.empty() && OriginOf(uri) == w.allowed_origin) ||
                   uri.starts_with("about:");
  if (own && !new_window) return true;
  // Other origins never load inside the shell; links to the web open in the system browser.
  if (IsWebUrl(uri) && (user_link || new_window)) OpenExternal(uri);
  return false;
}

void WebviewApp::OpenExternal(const std::string& url) {
  if (auto opened = options_.open_external(url); !opened) std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
}

// Hides the window first so that the scan no longer counts it. Minimised windows still have GTK's
// visible flag and keep the program running.
void WebviewApp::OnCloseRequest(Window& w) {
  gtk_widget_hide(w.window);
  for (const auto& [label, other] : windows_) {
    if (gtk_widget_get_visible(other->window)) return;
  }
  Quit();
}

// On the loop thread the task runs before Post returns, ahead of tasks still queued. From other
// threads it is moved to the heap and queued for the loop, at default priority so that it does not
// wait behind ordinary idle work.
void WebviewApp::Post(std::function<void()> task) {
  if (std::this_thread::get_id() == loop_thread_) return task();
  g_idle_add_full(G_PRIORITY_DEFAULT, &Signals::RunTask, new std::function<void()>(std::move(task)),
                  &Signals::FreeTask);
}

// The label is checked at once on the caller's thread, and only the operation moves to the loop.
// From another thread, success therefore means queued, not done.
base::Status WebviewApp::OnWindow(std::string_view label, std::function<void(Window&)> op) {
  Window* w = Find(label);
  if (!w) return base::Fail(base::Error::New("no window labelled " + base::Quote(label)));
  Post([w, op = std::move(op)] { op(*w); });
  return base::Ok();
}

bool WebviewApp::HasWindow(std::string_view label) { return Find(label) != nullptr; }

base::Status WebviewApp::ShowWindow(std::string_view label) {
  return OnWindow(label, [](Window& w) { gtk_widget_show(w.window); });
}

base::Status WebviewApp::HideWindow(std::string_view label) {
  return OnWindow(label, [](Window& w) { gtk_widget_hide(w.window); });
}

base::Status WebviewApp::FocusWindow(std::string_view label) {
  // Presenting also shows a hidden window, so no ShowWindow is needed first.
  return OnWindow(label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

// Builds a guarded call: with G and D for the two configured names, the event "sync" and the
// payload {"n":1} give window.G&&window.G.D("sync",{"n":1}). The guard keeps a page without the
// object from throwing. The payload goes in unquoted, so it must already be valid JSON.
std::string WebviewApp::DeliverScript(std::string_view event, std::string_view payload_json) {
  const std::string object = "window." + std::string(config::kGlobalObject);
  return object + "&&" + object + "." + std::string(config::kDeliverFunction) + "(" + base::json::Quoted(event) + "," +
         std::string(payload_json) + ")";
}

void WebviewApp::Deliver(Window& w, const std::string& script) {
  // The address is read at delivery, so a window that has moved to another page since the emit is
  // judged by where it is now. It is null before the first load.
  const char* uri = webkit_web_view_get_uri(w.view);
  // Events carry the shell's state: only the app's own pages receive them.
  if (!uri || !router_.IsAppPage(uri)) return;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The script is built once, before Post, so the queued task owns its text and the caller's event
// view may end. Pages that are skipped or fail do not show in the result.
base::Status WebviewApp::Emit(std::string_view event, std::string payload_json) {
  Post([this, script = DeliverScript(event, payload_json)] {
    for (const auto& [label, w] : windows_) Deliver(*w, script);
  });
  return base::Ok();
}

// Touches the hook list directly, without Post, while FocusIn iterates over it. Call it on the
// loop thread and not from inside a hook, since adding may reallocate the vector. An unknown label
// is ignored.
void WebviewApp::OnWindowFocus(std::string_view label, std::function<void()> hook) {
  if (Window* w = Find(label)) w->focus_hooks.push_back(std::move(hook));
}

namespace {

// Carries the callback through WebKit's untyped user data; CallScript allocates it and
// ScriptFinished takes ownership.
struct ScriptCall {
  std::function<void(base::Result<std::string>)> done;
};

void ScriptFinished(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (!value) {
    std::string text = err ? err->message : "script failed";
    if (err) g_error_free(err);
    return call->done(base::Fail(base::Error::New(text)));
  }
  // An undefined result has no JSON form, so a script that returns nothing yields the text "null".
  // The same text stands when the conversion gives no string.
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    gchar* text = jsc_value_to_json(value, 0);
    if (text) json = text;
    g_free(text);
  }
  g_object_unref(value);
  call->done(json);
}

}  // namespace

// With an unknown label, done runs before this function returns; otherwise it runs later from the
// event loop. Callers must cope with both.
void WebviewApp::CallScript(std::string_view label, std::string body,
                            std::function<void(base::Result<std::string>)> done) {
  Window* w = Find(label);
  if (!w) return done(base::Fail(base::Error::New("no window labelled " + base::Quote(label))));
  webkit_web_view_call_async_javascript_function(w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 &ScriptFinished, new ScriptCall{std::move(done)});
}

bool WebviewApp::IsVisible(std::string_view label) const {
  Window* w = Find(label);
  return w && gtk_widget_get_visible(w->window);
}

// An unknown label and a window without a badge both give none.
std::optional<int64_t> WebviewApp::BadgeCount(std::string_view label) const {
  Window* w = Find(label);
  return w ? w->badge : std::nullopt;
}

bool WebviewApp::PageLoaded(std::string_view label) const {
  Window* w = Find(label);
  return w && w->loaded;
}

std::string WebviewApp::PageUrl(std::string_view label) const {
  Window* w = Find(label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  return uri ? uri : "";
}

// The widget is borrowed: the app destroys it in its destructor, so callers must not.
GtkWidget* WebviewApp::NativeWindow(std::string_view label) const {
  Window* w = Find(label);
  return w ? w->window : nullptr;
}

int WebviewApp::Run(const std::function<base::Status(WebviewApp&)>& setup, const std::function<void()>& on_exit) {
  // The loop may run on another thread than the one that built the app. This is set before setup,
  // so that a Post made there already compares against the right thread.
  loop_thread_ = std::this_thread::get_id();
  if (setup) {
    if (auto ok = setup(*this); !ok) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().Text().c_str());
      // Ends the program without calling on_exit; tasks queued by setup never run.
      std::exit(1);
    }
  }
  gtk_main();
  if (on_exit) on_exit();
  return 0;
}

void WebviewApp::Restart() {
  if (auto restarted = options_.restart ? options_.restart() : framework::restart_process(); !restarted) {
    auto logger = log::Target(log::kSetup);
    logger->error("failed to restart app: {}", restarted.error().Text());
    // _Exit skips destructors and exit handlers, so the log and the stdio buffers must be flushed
    // by hand first or the failure message could be lost.
    logger->flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

std::vector<std::string> WebviewApp::DeepLinkSchemes() const {
  return framework::deep_link_schemes(context_.config.plugins);
}

// The directories and the program's path are all resolved first; if one is missing its error is
// returned and nothing is registered.
base::Status WebviewApp::RegisterDeepLinkSchemes() const {
  auto data = framework::data_home();
  if (!data) return base::Fail(data.error());
  auto config = framework::config_home();
  if (!config) return base::Fail(config.error());
  auto program = framework::own_executable();
  if (!program) return base::Fail(program.error());
  return framework::register_url_schemes({*data, *config, context_.config.identifier, context_.config.product_name,
                                          framework::launch_path(*program)},
                                         DeepLinkSchemes());
}

// gtk_main_quit needs a running loop. Called on the loop thread during setup, when the level is 0,
// this does nothing; from another thread the task waits in the queue and takes effect once the
// loop runs.
void WebviewApp::Quit() {
  Post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace tolm::desktop::webview

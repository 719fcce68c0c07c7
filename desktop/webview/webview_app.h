// The window framework over GTK 3 and WebKitGTK: the configured windows by label, created hidden with their pages
// loading; the app's own URI scheme serving the embedded assets with their policy; the injected global scripts;
// page → shell commands through a script-message handler with reply; shell → page events.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "desktop/config/app_context.h"
#include "desktop/config/app_origin.h"
#include "desktop/framework/asset_server.h"
#include "desktop/framework/command_router.h"
#include "desktop/src/lib/app_handle.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tolm::desktop::webview {

using config::kAppOrigin;
using config::kAppScheme;

#ifdef NDEBUG
inline constexpr bool kDebugBuild = false;
#else
inline constexpr bool kDebugBuild = true;
#endif

struct Options {
  // Opens an http or https URL in the system browser. Default: the desktop's handler for the URL.
  std::function<base::Status(const std::string& url)> open_external;
  // Relaunches the program. Default: a new process with the same arguments, then this one ends with exit code 0.
  std::function<base::Status()> restart;
};

class WebviewApp : public AppHandle {
 public:
  // gtk_init must have run. Creates every configured window hidden, with its page loading.
  explicit WebviewApp(config::AppContext context, Options options = {});
  ~WebviewApp() override;
  WebviewApp(const WebviewApp&) = delete;
  WebviewApp& operator=(const WebviewApp&) = delete;

  // AppHandle: window operations and emits may come from any thread; they run on the event-loop thread.
  ManagedState& State() override { return state_; }
  bool HasWindow(std::string_view label) override;
  base::Status ShowWindow(std::string_view label) override;
  base::Status HideWindow(std::string_view label) override;
  base::Status FocusWindow(std::string_view label) override;
  base::Status Emit(std::string_view event, std::string payload_json) override;

  const config::AppContext& Context() const { return context_; }
  // Where the shell's commands and further module commands are installed.
  framework::CommandRouter& Commands() { return router_; }

  // Called on the event-loop thread whenever the window gains the focus.
  void OnWindowFocus(std::string_view label, std::function<void()> hook);

  // Event-loop thread only. Runs `body` as an async function in the window's page and hands back the JSON text of
  // its result (an awaited promise included), or the script's error.
  void CallScript(std::string_view label, std::string body, std::function<void(base::Result<std::string>)> done);
  bool IsVisible(std::string_view label) const;
  // The count the window's page last set on its badge; none when cleared or never set.
  std::optional<int64_t> BadgeCount(std::string_view label) const;
  bool PageLoaded(std::string_view label) const;
  std::string PageUrl(std::string_view label) const;
  GtkWidget* NativeWindow(std::string_view label) const;

  // Calls setup once (a failure stops the program with "Failed to setup app: " and its text), runs the event
  // loop until the last shown window closes or Quit is called, then calls on_exit.
  int Run(const std::function<base::Status(WebviewApp&)>& setup, const std::function<void()>& on_exit);
  void Quit();

  // Relaunches the program as a new process with the same arguments and ends this one with exit code 0, without
  // the exit hook. A relaunch that fails is logged and the process ends all the same.
  void Restart() override;
  void Post(std::function<void()> task) override;

  // The deep-link schemes of the configuration ("tolm"), and their registration with the desktop.
  std::vector<std::string> DeepLinkSchemes() const;
  base::Status RegisterDeepLinkSchemes() const;

 private:
  struct Window;
  struct Signals;

  void CreateWindow(const config::WindowDefinition& def);
  void RegisterModules();
  base::Status OnWindow(std::string_view label, std::function<void(Window&)> op);
  Window* Find(std::string_view label) const;
  void OpenExternal(const std::string& url);
  bool AllowNavigation(Window& w, const std::string& uri, bool user_link, bool new_window);
  void OnCloseRequest(Window& w);
  static std::string DeliverScript(std::string_view event, std::string_view payload_json);
  void Deliver(Window& w, const std::string& script);

  config::AppContext context_;
  Options options_;
  framework::AssetServer assets_;
  framework::CommandRouter router_;
  ManagedState state_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::thread::id loop_thread_;
};

}  // namespace tolm::desktop::webview

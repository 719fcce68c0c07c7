// The shell's set-up in a real window framework with stand-in services: the boot's outcome on screen, and every
// console command called from a real page through the IPC path.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "base/task_group.h"
#include "desktop/shell/setup.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/framework/own_process.h"
#include "desktop/src/lib/console_contract.h"
#include "desktop/tests/session/shell_process.h"
#include "testkit/free_port.h"
#include "testkit/desktop/log_capture.h"
#include "testkit/desktop/page_eval.h"
#include "testkit/desktop/standin_tree.h"
#include "testkit/eventually.h"
#include "testkit/http_client.h"
#include "testkit/read_file.h"
#include "testkit/scoped_env.h"

namespace tolm::desktop::shell {
namespace {

using testkit::Eval;
using testkit::EvalUntil;
using testkit::PumpUntil;

using testkit::FreePort;

// The page's answer to one command: its value, or "E:" and the rejection.
std::string Invoke(webview::WebviewApp& app, std::string_view window, const std::string& call) {
  return Eval(app, window,
              "try { return await window.__TOLM__.core.invoke(" + call + "); } catch (e) { return 'E:' + e; }");
}

class ShellSession : public ::testing::Test {
 protected:
  // `folder`: the application folder whose services it starts; by default the tree's stand-ins.
  void Start(std::chrono::milliseconds ready_budget = sidecars::kReadyBudget, bool without_main = false,
             std::optional<std::filesystem::path> folder = std::nullopt) {
    if (!folder) {
      tree_.Install("tolm-daemon");
      tree_.Install("tolm-gateway");
      std::filesystem::create_directories(tree_.root() / "daemon-runtime");
      folder = tree_.root();
    }
    auto checker = std::make_shared<updater::CheckerConfig>();
    checker->updater.endpoints = {"https://localhost:1/stable/latest.json"};
    checker->first_delay = std::chrono::hours(1);  // no periodic check during the test
    config::AppContext context = config::build_app_context(config::embedded_console_assets());
    if (without_main) std::erase_if(context.config.app.windows, [](const auto& w) { return w.label == "main"; });
    app_ = std::make_shared<webview::WebviewApp>(
        std::move(context),
        webview::Options{.restart = [this]() -> base::Status {
          ++restarts_;
          return base::Ok();
        }});
    webview::WebviewApp* raw = app_.get();
    const commands::DispatcherOptions dispatch{.app_identifier = "app.tolm.desktop.sessiontest",
                                               .sweep = {.dir = *folder}};
    app_->Commands().SetAppHandler(
        [raw, dispatch](const framework::CommandCall& c) { return commands::invoke_handler(*raw, c, dispatch); });
    const SetupDeps deps{.tasks = &tasks_,
                         .timings = {.ready_budget = ready_budget},
                         .sidecar_dir = *folder,
                         .resource_dir = *folder,
                         .checker = checker,
                         .install_crash_hook = false};
    ASSERT_TRUE(setup(app_, console_bindings(), data_, deps));
  }
  void TearDown() override {
    if (!app_) return;
    on_run_event(*app_, RunEvent::Exit);
    // The application lives on in its update thread; its windows leave the screen to the next test.
    (void)app_->HideWindow("main");
    (void)app_->HideWindow("boot-error");
    PumpUntil([&] { return !app_->IsVisible("main") && !app_->IsVisible("boot-error"); });
  }

  testkit::StandinTree tree_;
  std::filesystem::path data_ = tree_.root() / "data";
  const uint16_t api_ = FreePort(), channel_ = FreePort();
  testkit::ScopedEnv api_env_{"API_PORT", std::to_string(api_).c_str()};
  testkit::ScopedEnv channel_env_{"CHANNEL_PORT", std::to_string(channel_).c_str()};
  base::TaskGroup tasks_;
  std::shared_ptr<webview::WebviewApp> app_;
  int restarts_ = 0;
};

TEST_F(ShellSession, AGoodBootShowsTheConsoleAndAnswersEveryCommandFromThePage) {
  Start();
  ASSERT_TRUE(PumpUntil([&] { return app_->IsVisible("main"); }));
  EXPECT_FALSE(app_->IsVisible("boot-error"));
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(app_->NativeWindow("main"))), std::string("Tolm"));
  ASSERT_TRUE(PumpUntil([&] { return app_->PageLoaded("main"); }));

  const std::string ports = R"({"apiPort":)" + std::to_string(api_) + R"(,"channelPort":)" + std::to_string(channel_) + "}";
  struct Case {
    std::string call;
    std::string want;
  } cases[] = {
      {"'host_ports'", ports},
      {"'supervision_state'", R"({"kind":"healthy"})"},
      {"'boot_failures'", "[]"},
      {"'pending_update'", "null"},
      {"'window_chrome'", R"({"titleBar":"native"})"},
      {"'system_precondition_statuses'", "[]"},
      {"'repair_system_precondition', {id: 'FULL_DISK_ACCESS'}", "null"},
      {"'repair_system_precondition', {id: 'CAMERA'}",
       "\"E:invalid args `id` for command `repair_system_precondition`: unknown variant `CAMERA`, expected "
       "`FULL_DISK_ACCESS`\""},
      {"'secret_get', {key: 'session-token'}", "null"},
      {"'secret_set', {key: 'session-token', value: 'abc'}", "null"},
      {"'secret_get', {key: 'session-token'}", "\"abc\""},
      {"'secret_delete', {key: 'session-token'}", "null"},
      {"'secret_delete', {key: 'session-token'}", "null"},
      {"'secret_get', {}",
       "\"E:invalid args `key` for command `secret_get`: command secret_get missing required key key\""},
      {"'secret_set', {key: 'k'}",
       "\"E:invalid args `value` for command `secret_set`: command secret_set missing required key value\""},
      {"'Host_ports'", "\"E:Command Host_ports not found\""},
  };
  for (const auto& c : cases) {
    // Compared as JSON values: the page may hand members back in another order.
    EXPECT_EQ(boost::json::parse(Invoke(*app_, "main", c.call)), boost::json::parse(c.want)) << c.call;
  }

  // The restarts never answer; the relaunch is asked for once per call.
  Eval(*app_, "main", "window.__TOLM__.core.invoke('retry_boot').then(() => window.answered = true); return null");
  Eval(*app_, "main",
       "window.__TOLM__.core.invoke('restart_for_update').then(() => window.answered = true); return null");
  ASSERT_TRUE(PumpUntil([&] { return restarts_ == 2; }));
  // Releasing the data directory finds this run's own services, ends them and restarts without an answer.
  testkit::LogCapture logs;
  Eval(*app_, "main",
       "window.__TOLM__.core.invoke('release_data_dir_lock').then(() => window.answered = true); return null");
  ASSERT_TRUE(PumpUntil([&] { return restarts_ == 3; }));
  const auto boot = logs.Texts("tolm_desktop_lib::commands::boot");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_TRUE(boot[0].starts_with("[boot] release_data_dir_lock: removed [") && boot[0].ends_with("] — restarting") &&
              boot[0].find(", ") != std::string::npos)
      << boot[0];
  EXPECT_EQ(Eval(*app_, "main", "return window.answered ?? null"), "null");
}

// The exit hook stops the services on purpose: once they have ended, no failure is recorded and the supervision
// state never changed.
TEST_F(ShellSession, AnOrderlyQuitIsNoFailure) {
  testkit::LogCapture logs;
  Start();
  ASSERT_TRUE(PumpUntil([&] {
    return logs.Has("tolm_desktop_lib::sidecars", spdlog::level::info, "supervision armed for 2 sidecar(s) — probing every 5s");
  }));
  on_run_event(*app_, RunEvent::Exit);
  // Each output pump says its service ended, then acts on that; the group's stop waits for what it does.
  for (const char* name : {"tolm-daemon", "tolm-gateway"}) {
    ASSERT_TRUE(PumpUntil([&] {
      for (const auto& line : logs.Texts("tolm_desktop_lib::sidecars")) {
        if (line.starts_with(std::string("[") + name + "] process exited")) return true;
      }
      return false;
    })) << name;
  }
  tasks_.Stop();
  for (const auto& line : logs.Texts("tolm_desktop_lib::sidecars")) {
    EXPECT_FALSE(line.starts_with("boot failed")) << line;
    EXPECT_FALSE(line.starts_with("supervision state changed")) << line;
  }
  EXPECT_TRUE(app_->State().Get<sidecars::ReadinessGate>()->failures().empty());
}

TEST_F(ShellSession, AFailingServiceShowsTheSplashWithItsOutput) {
  testkit::ScopedEnv lines("STANDIN_DAEMON_LINES", "opening the data directory\nerror: data directory is locked");
  testkit::ScopedEnv exit_after("STANDIN_DAEMON_EXIT_AFTER_MS", "0");
  testkit::ScopedEnv exit_code("STANDIN_DAEMON_EXIT_CODE", "1");
  Start(std::chrono::seconds(3));
  ASSERT_TRUE(PumpUntil([&] { return app_->IsVisible("boot-error"); }, std::chrono::seconds(30)));
  EXPECT_FALSE(app_->IsVisible("main"));
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(app_->NativeWindow("boot-error"))), std::string("Tolm — boot failed"));
  // The service's own lines come first; what the stand-in says about its port may follow.
  EvalUntil(*app_, "boot-error",
            "return (document.querySelector('section pre')?.textContent ?? '')"
            ".startsWith('opening the data directory\\nerror: data directory is locked')",
            "true");
  const auto failures = boost::json::parse(Invoke(*app_, "boot-error", "'boot_failures'")).as_array();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].at("name"), "tolm-daemon");
}

// The console keeps its cloud session's device token in the desktop's keyring through the shell's secret commands:
// it shows that one is kept, never the token, and signing out deletes it there.
TEST_F(ShellSession, TheConsolesCloudSessionKeepsItsDeviceTokenInTheKeyring) {
  Start();
  ASSERT_TRUE(PumpUntil([&] { return app_->IsVisible("main") && app_->PageLoaded("main"); }));
  const std::string token = "keyring-dev-tok-51c0";
  ASSERT_EQ(Invoke(*app_, "main", "'secret_set', {key: 'tolm.cloud.deviceToken', value: '" + token + "'}"), "null");
  Eval(*app_, "main", "setTimeout(() => location.reload(), 0); return null");
  EvalUntil(*app_, "main", "return document.querySelector('.session')?.dataset.signedIn ?? null", "\"true\"");
  EXPECT_EQ(Eval(*app_, "main", "return document.documentElement.outerHTML.includes('" + token + "')"), "false");
  Eval(*app_, "main", "document.querySelector('.session').nextElementSibling.click(); return null");
  EvalUntil(*app_, "main", "return document.querySelector('.session').dataset.signedIn", "\"false\"");
  EXPECT_EQ(Invoke(*app_, "main", "'secret_get', {key: 'tolm.cloud.deviceToken'}"), "null");
}

// The window's pixels as they are on the display now: red, green, blue for each pixel, row by row.
std::vector<guchar> Screenshot(webview::WebviewApp& app, std::string_view label) {
  Eval(app, label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  GdkWindow* gdk = gtk_widget_get_window(app.NativeWindow(label));
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  std::vector<guchar> pixels;
  if (!shot) return pixels;
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  for (int row = 0; row < h; ++row) {
    const guchar* p = gdk_pixbuf_get_pixels(shot) + row * stride;
    for (int col = 0; col < w; ++col) pixels.insert(pixels.end(), p + col * channels, p + col * channels + 3);
  }
  g_object_unref(shot);
  return pixels;
}

// The remedy's sweep gives each leftover its grace to end, seconds with services that ignore the request to stop.
// All that time the splash keeps painting: its button shows that it works, on screen, before the restart comes.
TEST_F(ShellSession, TheRemedyButtonShowsThatItWorksWhileItsSweepRuns) {
  testkit::ScopedEnv stubborn("STANDIN_STOP", "ignore");
  Start();
  // The splash listens from its load on: the failure below reaches it then.
  ASSERT_TRUE(PumpUntil([&] { return app_->IsVisible("main") && app_->PageLoaded("boot-error"); }));
  ASSERT_TRUE(app_->Emit("boot-failed", R"({"failures":[{"name":"tolm-daemon","reason":"exited with status 1",)"
                                        R"("output":["error: data directory is locked"],"logPath":null,)"
                                        R"("remedy":"releaseDataDirLock"}]})"));
  ASSERT_TRUE(app_->ShowWindow("boot-error"));
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(app_->NativeWindow("boot-error")); }));
  EvalUntil(*app_, "boot-error", "return document.querySelectorAll('.remedy button').length", "1");
  const std::string button = "const b = document.querySelector('.remedy button'); return [b.disabled, b.textContent]";
  ASSERT_EQ(Eval(*app_, "boot-error", button), R"([false,"Liberar a pasta de dados e reiniciar"])");
  const auto before = Screenshot(*app_, "boot-error");
  ASSERT_FALSE(before.empty());

  Eval(*app_, "boot-error", "document.querySelector('.remedy button').click(); return null");
  // The page answers while the sweep still waits for the services: the event loop is free.
  EvalUntil(*app_, "boot-error", button, R"([true,"Executando…"])");
  EXPECT_EQ(restarts_, 0) << "the page answered only once the command had ended";
  const auto working = Screenshot(*app_, "boot-error");
  EXPECT_EQ(restarts_, 0) << "the picture was taken after the command had ended";
  ASSERT_EQ(working.size(), before.size());
  EXPECT_NE(working, before) << "the window was not repainted while the command ran";

  // The sweep ends both services and the shell restarts.
  EXPECT_TRUE(PumpUntil([&] { return restarts_ == 1; }, std::chrono::seconds(30)));
}

bool Logged(const testkit::LogCapture& logs, std::string_view part) {
  const auto lines = logs.Lines();
  return std::ranges::any_of(lines, [&](const auto& l) { return l.text.find(part) != std::string::npos; });
}

// One installation serves two data folders, each with its shell: the shipped program on folder A, with the real
// gateway and the daemon's stand-in, and this shell on folder B. B's start, B's retry (the start of the program it
// relaunches) and B's remedy each sweep services of folder B, and never A's: A stays up, its gateway answering.
TEST_F(ShellSession, TheShellOfAnotherDataFolderKeepsItsServicesThroughThisOnesStartRetryAndRemedy) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  const fs::path shipped = fs::canonical(fs::path(TOLM_APP_PREFIX) / "lib" / "tolm" / "current");
  const fs::path folder = tree_.root() / shipped.filename();
  fs::copy(shipped, folder, fs::copy_options::recursive);
  tree_.Install("tolm-daemon", shipped.filename().string());
  const auto shell_log = [](const fs::path& xdg) {
    return testkit::ReadFile(xdg / "app.tolm.desktop" / "data" / "logs" / "shell.log");
  };
  const auto logged = [&](const fs::path& xdg, std::string_view part) {
    return testkit::EventuallyWithin(60s, [&] { return shell_log(xdg).find(part) != std::string::npos; });
  };
  constexpr std::string_view kArmed = "supervision armed for 2 sidecar(s)";

  const fs::path xdg_a = tree_.root() / "xdg-a";
  const uint16_t gateway_a = FreePort();
  Shell a(folder / "tolm_desktop", xdg_a, {}, gateway_a);
  ASSERT_TRUE(logged(xdg_a, kArmed)) << shell_log(xdg_a);
  const std::set<pid_t> services_a = ServicesOf(folder);
  ASSERT_EQ(services_a.size(), 2u);
  const auto a_is_up = [&](const char* after) {
    SCOPED_TRACE(after);
    const auto running = ServicesOf(folder);
    EXPECT_FALSE(a.Exited(0ms));
    EXPECT_TRUE(std::ranges::includes(running, services_a));
    EXPECT_EQ(testkit::HttpDo(gateway_a, "GET", "/api/health").status, 200);
    const std::string log = shell_log(xdg_a);
    EXPECT_EQ(log.find("boot failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("supervision state changed"), std::string::npos) << log;
  };

  // B's start.
  const fs::path xdg_b = tree_.root() / "xdg-b";
  data_ = xdg_b / "app.tolm.desktop" / "data";
  testkit::LogCapture logs;
  Start(sidecars::kReadyBudget, false, folder);
  ASSERT_TRUE(PumpUntil([&] { return Logged(logs, kArmed); }, 60s));
  a_is_up("B's start");
  std::set<pid_t> services_b;
  for (pid_t p : ServicesOf(folder)) {
    if (!services_a.contains(p)) services_b.insert(p);
  }
  ASSERT_EQ(services_b.size(), 2u);

  // B's retry: the relaunch that it asks for starts the program again on folder B, without stopping B's services;
  // that start sweeps them.
  ASSERT_TRUE(PumpUntil([&] { return app_->PageLoaded("main"); }));
  Eval(*app_, "main", "window.__TOLM__.core.invoke('retry_boot'); return null");
  ASSERT_TRUE(PumpUntil([&] { return restarts_ == 1; }));
  Shell relaunched(folder / "tolm_desktop", xdg_b, {std::string(framework::kRelaunchVariable) + "=1"}, FreePort());
  ASSERT_TRUE(logged(xdg_b, kArmed)) << shell_log(xdg_b);
  for (pid_t p : services_b) {
    EXPECT_NE(shell_log(xdg_b).find("tolm-shell: reaped pid " + std::to_string(p) + " via"), std::string::npos) << p;
  }
  a_is_up("B's retry");

  // B's remedy, the command of the splash's button, in the first B: it finds the relaunched start's services, which
  // are folder B's too, and ends those only.
  logs.Clear();
  Eval(*app_, "main", "window.__TOLM__.core.invoke('release_data_dir_lock'); return null");
  ASSERT_TRUE(PumpUntil([&] { return restarts_ == 2; }, 30s));
  const auto boot = logs.Texts("tolm_desktop_lib::commands::boot");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_TRUE(boot[0].starts_with("[boot] release_data_dir_lock: removed [")) << boot[0];
  for (pid_t p : services_a) EXPECT_EQ(boot[0].find(std::to_string(p)), std::string::npos) << boot[0];
  a_is_up("B's remedy");

  relaunched.Signal(SIGTERM);
  EXPECT_TRUE(relaunched.Exited(15s));
  a.Signal(SIGTERM);
  ASSERT_TRUE(a.Exited(15s));
  EXPECT_EQ(a.ExitCode(), 0);
}

TEST_F(ShellSession, WithoutTheMainWindowTheBootGoesOnWithoutFocusChecks) {
  testkit::LogCapture logs;
  Start(sidecars::kReadyBudget, /*without_main=*/true);
  EXPECT_EQ(logs.Texts("tolm_desktop_lib"),
            std::vector<std::string>{"[updater] main window not found during setup — focus-triggered checks disabled"});
  // The services still start and come up.
  ASSERT_TRUE(PumpUntil([&] {
    return logs.Has("tolm_desktop_lib::sidecars", spdlog::level::info, "[tolm-daemon] ready on :" + std::to_string(api_));
  }));
}

}  // namespace
}  // namespace tolm::desktop::shell

// The window framework on a real display (Xvfb): windows, pages, commands, events and the policy.
#include "desktop/webview/webview_app.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "desktop/config/brotli.h"
#include "desktop/src/lib/console_contract.h"
#include "desktop/src/lib/shell_log.h"
#include "desktop/src/lib/typed_events.h"
#include "desktop/src/sidecars/ports.h"
#include "testkit/desktop/page_eval.h"

namespace tolm::desktop::webview {
namespace {

using framework::CommandAnswer;
using framework::CommandCall;
using framework::Resolve;

using testkit::Eval;
using testkit::EvalUntil;
using testkit::PumpUntil;

// A shell that answers the console's commands with fixed values, keeps secrets in memory and remembers every call.
struct FakeShell {
  // One "name@window" entry per call in order of arrival, such as "echo@main", so a test can tell
  // which page sent a command.
  std::vector<std::string> calls;
  std::vector<std::string> with_args;  // "name {args}" of every call
  // Looked up by command name at each call and before the built-in answers, so an entry added or
  // replaced after Install takes effect from the next call.
  std::map<std::string, CommandAnswer> answers;  // overrides
  // Starts empty. A test can seed it before the page reads it and inspect it afterwards, because
  // the secret commands work directly on this map.
  std::map<std::string, std::string> secrets;
  // Registers one handler that records a call first and then picks its answer: an override, then a
  // built-in value, then nothing. The lambda holds a pointer to this object, so calls land in the
  // FakeShell that Install was called on, and a copy of it would record nothing.
  void Install(WebviewApp& app) {
    app.Commands().SetAppHandler([this](const CommandCall& c) -> std::optional<CommandAnswer> {
      // Recording comes before any answer is chosen, so calls that are overridden, rejected or
      // unknown are counted too.
      calls.push_back(std::string(c.name) + "@" + std::string(c.window));
      with_args.push_back(std::string(c.name) + " " + boost::json::serialize(c.args));
      if (auto it = answers.find(std::string(c.name)); it != answers.end()) return it->second;
      // Kept as a lambda so that "key" is read only by the secret commands. Read up front, at()
      // would throw for each command whose arguments have no such member.
      const auto key = [&] { return std::string(c.args.as_object().at("key").as_string()); };
      if (c.name == "secret_get") {
        auto it = secrets.find(key());
        // The answer is JSON text, so a stored value is serialized into a quoted, escaped string:
        // abc becomes "abc" with its quotes. A missing secret resolves to a JSON null and is not
        // an error.
        return Resolve{it == secrets.end() ? "null" : boost::json::serialize(boost::json::string(it->second))};
      }
      if (c.name == "secret_set") {
        secrets[key()] = std::string(c.args.as_object().at("value").as_string());
        return Resolve{"null"};
      }
      if (c.name == "secret_delete") {
        // Erasing a key that is not there does nothing, so deleting twice resolves to null both
        // times.
        secrets.erase(key());
        return Resolve{"null"};
      }
      if (c.name == "system_precondition_statuses") return Resolve{"[]"};
      if (c.name == "echo") return Resolve{boost::json::serialize(c.args)};
      if (c.name == "retry_boot") return framework::NoAnswer{};
      if (c.name == "boot_failures" || c.name == "release_data_dir_lock") return Resolve{"[]"};
      if (c.name == "host_ports") return Resolve{R"({"apiPort":47330,"channelPort":47332})"};
      if (c.name == "supervision_state") return Resolve{R"({"kind":"healthy"})"};
      if (c.name == "pending_update") return Resolve{"null"};
      if (c.name == "window_chrome") return Resolve{R"({"titleBar":"native"})"};
      // No value means the command is not known here. The page then gets a rejection, as
      // CommandRoundTrip shows with "Command nope not found".
      return std::nullopt;
    });
  }
  // Compares the whole entry, so the window is part of the match: "echo@main" does not count an
  // echo sent by boot-error.
  size_t Count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
  // Matches the serialized arguments character for character. The expected text needs one space
  // after the name, no spaces inside the JSON and the members in the order they were sent.
  size_t CountWithArgs(const std::string& call) const {
    return std::count(with_args.begin(), with_args.end(), call);
  }
};

// Every line the shell's log facility writes while it lives, as its outputs format it.
struct LogRing {
  // The sink stays attached exactly as long as this object lives. Declare it before the WebviewApp
  // to catch the app's first lines and its last ones.
  LogRing() { log::AddSink(ring); }
  ~LogRing() { log::RemoveSink(ring); }
  // Looks for the text within one formatted entry at a time, so a text spread over two log calls
  // is not found.
  bool Has(std::string_view text) const {
    return std::ranges::any_of(ring->last_formatted(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::string All() const {
    std::string all;
    for (const auto& l : ring->last_formatted()) all += l;
    return all;
  }
  // Holds the latest 256 entries and drops older ones, which also bounds what a check for the
  // absence of a text can prove. The _mt variant locks, so lines may come from other threads.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

// Builds a new context for each caller and returns it by value, so a test can edit its windows
// without affecting another test.
config::AppContext EmbeddedContext() { return config::build_app_context(config::embedded_console_assets()); }

TEST(WebviewApp, BothWindowsExistHiddenWithTheirPagesLoaded) {
  WebviewApp app(EmbeddedContext());
  FakeShell shell;
  shell.Install(app);
  ASSERT_TRUE(app.HasWindow("main") && app.HasWindow("boot-error"));
  EXPECT_FALSE(app.HasWindow("settings"));
  // Pages load asynchronously, so visibility and addresses are checked only once both windows
  // report a loaded page. That way "hidden" is shown to hold after loading, not just before it.
  ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("main") && app.PageLoaded("boot-error"); }));
  EXPECT_FALSE(app.IsVisible("main"));
  EXPECT_FALSE(app.IsVisible("boot-error"));
  EXPECT_EQ(app.PageUrl("main"), "tolm-app://localhost/index.html");
  EXPECT_EQ(app.PageUrl("boot-error"), "tolm-app://localhost/boot-error.html");
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(app.NativeWindow("boot-error"))), std::string("Tolm — boot failed"));

  // Both pages ran: the splash asked for the failures once and still says it is checking; the console rendered.
  EXPECT_TRUE(PumpUntil([&] { return shell.Count("boot_failures@boot-error") == 1; }));
  // Eval gives the script's result as JSON text, which is why an expected string carries its own
  // quotes inside the C++ literal.
  EXPECT_EQ(Eval(app, "boot-error", "return document.getElementById('status').textContent"),
            "\"Verificando o que aconteceu…\"");
  EvalUntil(app, "main", "return document.documentElement.dataset.consoleReady ?? null", "\"true\"");
  EXPECT_EQ(Eval(app, "main", "return document.querySelector('code').textContent"), "\"http://127.0.0.1:47330\"");
  // Object.keys keeps insertion order for such names, so this fixes the order of the modules as
  // well as the set: adding, removing or moving one changes the result.
  EXPECT_EQ(Eval(app, "main", "return Object.keys(window.__TOLM__)"),
            R"(["core","event","window","app","autostart","deepLink","dialog","log","notification","shell","updater"])");
}

TEST(WebviewApp, TheConsoleRunsUnderTheGatewaysFirstOriginAndFollowsTheTypedEvents) {
  WebviewApp app(EmbeddedContext());
  FakeShell shell;
  shell.Install(app);
  MountEvents(app, console_bindings());
  EvalUntil(app, "main", "return document.documentElement.dataset.consoleReady ?? null", "\"true\"");
  // The gateway admits calls from the origin the console page really has.
  const std::string origins = sidecars::console_origins();
  // The origins are a comma-separated list and the console must run under the first. For "a,b" the
  // substring is "a"; with no comma, find returns npos and the whole text is taken.
  EXPECT_EQ(Eval(app, "main", "return location.origin"), "\"" + origins.substr(0, origins.find(',')) + "\"");

  ASSERT_TRUE(EmitTyped(app, SupervisionChanged{SupervisionState::Down(SidecarService::Gateway)}));
  // The page updates some time after the event is sent, so the class is polled rather than read
  // once.
  EvalUntil(app, "main", "return document.querySelector('.state').className", "\"state down\"");
  ASSERT_TRUE(EmitTyped(app, UpdateReady{"0.8.0"}));
  EvalUntil(app, "main", "return document.querySelector('main button').hidden", "false");
  // Searches for the version inside the text, which leaves the wording around it free to change.
  EXPECT_NE(Eval(app, "main", "return document.querySelector('main').textContent").find("0.8.0"), std::string::npos);
}

// The console's cloud session keeps its device token as a secret: the page tells whether one is kept, never what it
// is, and signing out deletes it. A secret store that fails raises an error the page shows as such.
TEST(WebviewApp, TheConsoleKeepsTheCloudDeviceTokenThroughTheSecretCommands) {
  // Declared before the app, so it is destroyed after it and sees what the page logs from its
  // first load on.
  LogRing logs;
  const std::string token = "dev-tok-7f3a9c";
  WebviewApp app(EmbeddedContext());
  FakeShell shell;
  // Seeded before the page runs, because the console reads the secret once while starting, as the
  // count below confirms.
  shell.secrets["tolm.cloud.deviceToken"] = token;
  shell.Install(app);
  EvalUntil(app, "main", "return document.documentElement.dataset.consoleReady ?? null", "\"true\"");
  EXPECT_EQ(shell.CountWithArgs(R"(secret_get {"key":"tolm.cloud.deviceToken"})"), 1u);
  EXPECT_EQ(Eval(app, "main", "return document.querySelector('.session').dataset.signedIn"), "\"true\"");
  // outerHTML covers the text and attributes of the whole document, so the token may not turn up
  // in a hidden element or a data attribute either.
  EXPECT_EQ(Eval(app, "main", "return document.documentElement.outerHTML.includes('" + token + "')"), "false");

  // The button has no name of its own to select by, so it is reached as the element right after
  // .session. Moving it in the page breaks this step.
  Eval(app, "main", "document.querySelector('.session').nextElementSibling.click(); return null");
  EvalUntil(app, "main", "return document.querySelector('.session').dataset.signedIn", "\"false\"");
  EXPECT_EQ(shell.CountWithArgs(R"(secret_delete {"key":"tolm.cloud.deviceToken"})"), 1u);
  // The page turning to "false" is not enough: the stored entry itself has to be gone.
  EXPECT_TRUE(shell.secrets.empty());
  EXPECT_EQ(Eval(app, "main", "return document.querySelector('.session').nextElementSibling.hidden"), "true");

  // The override wins over the built-in secret_get from the next call on. A rejection carries JSON
  // text as well, hence the inner quotes.
  shell.answers["secret_get"] = framework::Reject{"\"the keyring is locked\""};
  // The reload is put off to a later turn of the page's event loop so that this script can return
  // its result first. Reloading at once could tear down the page before Eval has its answer.
  Eval(app, "main", "setTimeout(() => location.reload(), 0); return null");
  // While the page reloads, .session may not exist yet, and "?." keeps the poll from throwing. The
  // expected state is "unknown", distinct from "false": a store that cannot be read does not mean
  // signed out.
  EvalUntil(app, "main", "return document.querySelector('.session')?.dataset.signedIn ?? null", "\"unknown\"");
  EXPECT_TRUE(PumpUntil([&] { return logs.Has("[webview:main] cloud session: the keyring is locked"); })) << logs.All();
  // Covers all that the ring still holds, including the lines from the start, the sign-out and the
  // failed read.
  EXPECT_EQ(logs.All().find(token), std::string::npos);
  // The console's log bridge sent the calling frame: its function, file, line and column.
  EXPECT_TRUE(std::regex_search(logs.All(), std::regex(R"(\[warning\] \[webview:main\] cloud session: the keyring is locked )"
                                                       R"(\(showSession at tolm-app://localhost/assets/console\.js:\d+:\d+\))")))
      << logs.All();
}

// The console lists the system's preconditions, offers a repair where one can have an effect and shows a failed
// repair's error; the window's badge follows the services' health.
TEST(WebviewApp, TheConsoleReachesThePreconditionsAndTheBadge) {
  WebviewApp app(EmbeddedContext());
  FakeShell shell;
  // Set before Install so that the page's first request already gets this list in place of the
  // empty default.
  shell.answers["system_precondition_statuses"] =
      Resolve{R"([{"id":"FULL_DISK_ACCESS","satisfied":false,"repair":"AVAILABLE"}])"};
  shell.answers["repair_system_precondition"] = framework::Reject{"\"tccutil exited with status 1\""};
  // The console learns its first state from this answer, not from an event, so the badge must
  // appear without any emit.
  shell.answers["supervision_state"] = Resolve{R"({"kind":"degraded","sidecar":"daemon"})"};
  shell.Install(app);
  MountEvents(app, console_bindings());
  EvalUntil(app, "main", "return document.documentElement.dataset.consoleReady ?? null", "\"true\"");
  EXPECT_EQ(shell.Count("system_precondition_statuses@main"), 1u);
  EXPECT_EQ(Eval(app, "main", "return document.querySelector('.preconditions').parentElement.hidden"), "false");
  // Picks the row by its data-id, so the click lands on the repair of this precondition whatever
  // else the list holds.
  Eval(app, "main", "document.querySelector('.preconditions li[data-id=FULL_DISK_ACCESS] button').click(); return null");
  // Only the end of the text is compared, which checks that the error is passed on in full and
  // leaves the page's own lead-in free.
  EvalUntil(app, "main",
            "return document.querySelector('.preconditions .outcome').textContent.endsWith(': tccutil exited with status 1')",
            "true");
  EXPECT_EQ(shell.CountWithArgs(R"(repair_system_precondition {"id":"FULL_DISK_ACCESS"})"), 1u);
  // After a failed repair the button must be usable again, or the operator could not try a second
  // time.
  EXPECT_EQ(Eval(app, "main", "return document.querySelector('.preconditions button').disabled"), "false");

  // Degraded at the start: one badge; healthy again: none; down: one again.
  EXPECT_TRUE(PumpUntil([&] { return app.BadgeCount("main") == 1; }));
  // The supervision_state answer still says degraded, so the badge can clear only because the page
  // follows this event.
  ASSERT_TRUE(EmitTyped(app, SupervisionChanged{SupervisionState::Healthy()}));
  EXPECT_TRUE(PumpUntil([&] { return !app.BadgeCount("main"); }));
  ASSERT_TRUE(EmitTyped(app, SupervisionChanged{SupervisionState::Down(SidecarService::Gateway)}));
  EXPECT_TRUE(PumpUntil([&] { return app.BadgeCount("main") == 1; }));
  // The badge belongs to the window whose page set it, and the other window has none.
  EXPECT_FALSE(app.BadgeCount("boot-error"));
}

TEST(WebviewApp, CommandRoundTrip) {
  WebviewApp app(EmbeddedContext());
  FakeShell shell;
  shell.Install(app);
  // Both pages are needed, since the last check runs a script in boot-error.
  ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("main") && app.PageLoaded("boot-error"); }));
  // Sends a string and a number through the echo command and back, which shows that arguments and
  // answers keep their JSON types.
  EXPECT_EQ(Eval(app, "main", "const r = await window.__TOLM__.core.invoke('echo', {key: 'k', n: 2}); return [r.key, r.n]"),
            R"(["k",2])");
  EXPECT_EQ(shell.Count("echo@main"), 1u);
  // Turns a rejection into a returned string with the prefix "E:", so that it cannot pass for a
  // resolved value. The %s is a plain marker that the lambda below replaces, not a printf format.
  const std::string catching = "try { return await window.__TOLM__.core.invoke(%s); } catch (e) { return 'E:' + e; }";
  auto rejected = [&](const std::string& args) {
    // Works on a copy so that the marker is still there for the next call. With 'nope' the script
    // calls invoke('nope').
    std::string body = catching;
    body.replace(body.find("%s"), 2, args);
    return Eval(app, "main", body);
  };
  EXPECT_EQ(rejected("'nope'"), "\"E:Command nope not found\"");
  // The refusal names the window as well as the command: permission is decided per window.
  EXPECT_EQ(rejected("'plugin:window|set_title', {title: 'x'}"),
            "\"E:plugin:window|set_title not allowed on window \\\"main\\\"\"");
  // Compares only the first 36 characters, counting the opening quote of the JSON string, so the
  // rest of the message may vary.
  EXPECT_EQ(rejected("'plugin:shell|open', {path: 'file:///etc/passwd'}").substr(0, 36),
            "\"E:shell open: only http and https l");
  EXPECT_EQ(Eval(app, "boot-error", "return await window.__TOLM__.core.invoke('plugin:app|version')"), "\"0.7.1\"");
}

TEST(WebviewApp, PagesEmitEventsToEveryWindowOrToOne) {
  WebviewApp app(EmbeddedContext());
  ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("main") && app.PageLoaded("boot-error"); }));
  // The array hangs on window so that it outlives this script and later ones can read it. Awaiting
  // listen completes the registration before the first event is sent.
  const std::string listen =
      "window.got = []; await window.__TOLM__.event.listen('ping', (e) => window.got.push(e.payload)); return null";
  Eval(app, "main", listen);
  Eval(app, "boot-error", listen);
  // A plain emit reaches the sending window too, so main gets its own {n: 1}.
  Eval(app, "main", "await window.__TOLM__.event.emit('ping', {n: 1}); return null");
  Eval(app, "main", "await window.__TOLM__.event.emitTo('boot-error', 'ping', {n: 2}); return null");
  // Waiting for boot-error first means the targeted event has been delivered by the time main is
  // checked, where the list must still hold just the first one.
  EvalUntil(app, "boot-error", "return window.got", R"([{"n":1},{"n":2}])");
  EvalUntil(app, "main", "return window.got", R"([{"n":1}])");
}

TEST(WebviewApp, AnEventReachesAHiddenWindowAndTheSplashShowsTheFailures) {
  WebviewApp app(EmbeddedContext());
  FakeShell shell;
  shell.Install(app);
  // By now the page has asked for the failures, to which the fake answers an empty list, so the
  // sections seen later come from the event.
  ASSERT_TRUE(PumpUntil([&] { return shell.Count("boot_failures@boot-error") == 1; }));

  // The two failures take different paths through the page: the first has output with markup in
  // it, a log path and a remedy, while the second has empty output and nulls for the other two.
  const std::string failures = R"({"failures":[
    {"name":"tolm-daemon","reason":"readiness wait gave up after 60s",
     "output":["starting daemon <b>v0.7.1</b>","error: data directory is locked by process 4242","exit status 1"],
     "logPath":"/home/operator/.local/share/app.tolm.desktop/data/logs/tolm-daemon-1765972800000000000.log",
     "remedy":"releaseDataDirLock"},
    {"name":"tolm-gateway","reason":"every candidate port is already taken by another process: 47332, 47342 — refusing to boot onto a port this shell does not own",
     "output":[],"logPath":null,"remedy":null}]})";
  ASSERT_TRUE(app.Emit("boot-failed", failures));
  EvalUntil(app, "boot-error", "return document.querySelectorAll('section').length", "2");
  EXPECT_FALSE(app.IsVisible("boot-error")) << "delivered to a hidden window";

  EXPECT_EQ(Eval(app, "boot-error", "return document.getElementById('status').textContent"),
            "\"A janela principal foi mantida oculta. Abaixo está o que cada serviço deixou no log.\"");
  // The newlines in the page's text come back escaped in Eval's JSON, so the C++ literal needs a
  // doubled backslash.
  EXPECT_EQ(Eval(app, "boot-error", "return document.querySelector('section pre').textContent"),
            "\"starting daemon <b>v0.7.1</b>\\nerror: data directory is locked by process 4242\\nexit status 1\"");
  EXPECT_EQ(Eval(app, "boot-error", "return document.querySelectorAll('section b').length"), "0")
      << "output is shown as text, never as markup";
  // Checks the second failure: empty output gives a placeholder sentence, a null logPath no footer
  // and a null remedy no block. The "!!" turns an element or null into a boolean, since an element
  // has no useful JSON form.
  EXPECT_EQ(Eval(app, "boot-error",
                 "const s = document.querySelectorAll('section')[1];"
                 "return [s.querySelector('.empty')?.textContent, !!s.querySelector('footer'), !!s.querySelector('.remedy')]"),
            R"(["O processo não imprimiu nada.",false,false])");

  // The remedy finds nothing of the shell's own to end: the page says so and gives the button back.
  Eval(app, "boot-error", "document.querySelector('.remedy button').click(); return null");
  // The fake's default answer is an empty list of ended processes. The slice keeps the first 29
  // characters, which is enough to recognize this message.
  EvalUntil(app, "boot-error", "return document.querySelector('.remedy .outcome').textContent.slice(0, 29)",
            "\"Nenhum processo do Tolm foi e\"");
  EXPECT_EQ(shell.Count("release_data_dir_lock@boot-error"), 1u);
  EXPECT_EQ(Eval(app, "boot-error", "const b = document.querySelector('.remedy button'); return [b.disabled, b.textContent]"),
            R"([false,"Liberar a pasta de dados e reiniciar"])");

  // Reveal the splash and keep a picture of it.
  ASSERT_TRUE(app.ShowWindow("boot-error"));
  // The picture is taken from the screen, so the window has to be mapped before its GdkWindow,
  // position and size are used.
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(app.NativeWindow("boot-error")); }));
  // The first callback runs before a frame is painted, so a second one is requested inside it;
  // when that runs, a frame with the current content has had its turn.
  Eval(app, "boot-error", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
  // Handles pending GTK work such as redraws. With FALSE an iteration does not block, so the loop
  // ends even when nothing is queued.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  GdkWindow* gdk = gtk_widget_get_window(app.NativeWindow("boot-error"));
  int x = 0, y = 0;
  // Gives the position in root window coordinates, which the capture below needs because it copies
  // from the root window.
  gdk_window_get_origin(gdk, &x, &y);
  const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
  // Copies what is really on the display at that spot and returns null on failure. The test owns
  // the pixbuf and releases it at the end.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  ASSERT_NE(shot, nullptr);
  // Lets the caller choose where the picture is kept; without the variable it goes to the
  // temporary directory.
  const char* env = std::getenv("TOLM_SPLASH_SCREENSHOT");
  const std::string path = env ? env : (std::filesystem::temp_directory_path() / "tolm-splash.png").string();
  ASSERT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
  // The page's dark background fills the bottom-right corner.
  const guchar* px = gdk_pixbuf_get_pixels(shot) + (h - 5) * gdk_pixbuf_get_rowstride(shot) +
                     (w - 5) * gdk_pixbuf_get_n_channels(shot);
  // px points at the pixel 5 in from the right and bottom edges; for a height of 600 that is row
  // 595. Rows are stepped by rowstride because they may be padded, and the first three bytes are
  // red, green and blue.
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{0x15, 0x17, 0x1a}));
  // px points into this pixbuf's memory, so the release has to come after the last read.
  g_object_unref(shot);
}

TEST(WebviewApp, ASplashLoadedAfterTheVerdictShowsTheFailuresFromItsCall) {
  WebviewApp app(EmbeddedContext());
  FakeShell shell;
  // The failures are ready before the page asks, so it must draw them from the command's answer;
  // this test emits no event.
  shell.answers["boot_failures"] = Resolve{
      R"([{"name":"tolm-daemon","reason":"exited with status 3","output":["panic: lock held"],"logPath":null,)"
      R"("remedy":"releaseDataDirLock"},{"name":"tolm-gateway","reason":"gave up","output":["x"],"logPath":"/l",)"
      R"("remedy":"somethingNew"}])"};
  shell.answers["release_data_dir_lock"] = framework::Reject{"\"the process list is unreadable\""};
  shell.Install(app);
  EvalUntil(app, "boot-error", "return document.querySelectorAll('section').length", "2");
  EXPECT_EQ(Eval(app, "boot-error", "return [...document.querySelectorAll('section')].map((s) => !!s.querySelector('.remedy'))"),
            "[true,false]")
      << "a remedy the page does not know shows no block";
  Eval(app, "boot-error", "document.querySelector('.remedy button').click(); return null");
  // A rejected remedy shows the error itself, unlike the empty list in the test above, which gives
  // a message of its own.
  EvalUntil(app, "boot-error", "return document.querySelector('.remedy .outcome').textContent",
            "\"A ação falhou: the process list is unreadable\"");
  EXPECT_EQ(Eval(app, "boot-error", "return document.querySelector('.remedy button').disabled"), "false");

  // Retry boots again; the page hears nothing back because the shell restarts.
  Eval(app, "boot-error", "document.getElementById('retry').click(); return null");
  // The fake returns NoAnswer for retry_boot, so there is no reply to wait for in the page and the
  // test watches the shell's record.
  EXPECT_TRUE(PumpUntil([&] { return shell.Count("retry_boot@boot-error") == 1; }));
}

TEST(WebviewApp, ARemedyThatEndedProcessesSaysTheAppRestarts) {
  WebviewApp app(EmbeddedContext());
  FakeShell shell;
  shell.answers["boot_failures"] =
      Resolve{R"([{"name":"tolm-daemon","reason":"r","output":[],"logPath":null,"remedy":"releaseDataDirLock"}])"};
  // The answer lists the processes that were ended. A list with entries leads to the restart
  // message, with the numbers joined by commas, where an empty one reports that nothing was ended.
  shell.answers["release_data_dir_lock"] = Resolve{"[4242,4243]"};
  shell.Install(app);
  EvalUntil(app, "boot-error", "return document.querySelectorAll('.remedy button').length", "1");
  Eval(app, "boot-error", "document.querySelector('.remedy button').click(); return null");
  EvalUntil(app, "boot-error", "return document.querySelector('.remedy .outcome').textContent",
            "\"Encerrados: 4242, 4243. Reiniciando o app…\"");
}

// Page calls reach the shell's own facility, at their levels, under the pages' log target; the default logger of the
// log library, which nothing of the shell points at its files, gets none of them.
TEST(WebviewApp, PageLogCallsReachTheShellsLog) {
  auto fallback = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // The default logger is shared by the whole process, so it is saved here and put back once the
  // pages are done.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("default", fallback));
  // Lowers the level so that a line of any severity sent to the default logger would reach the
  // fallback ring. Otherwise an empty ring could just mean that the line was filtered out.
  spdlog::set_level(spdlog::level::trace);
  LogRing logs;
  {
    // The app lives in an inner block so that it is gone before the fallback ring is read, and
    // lines written while it closes are included.
    WebviewApp app(EmbeddedContext());
    ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("boot-error"); }));
    // With a file and line but no location, the source is written as (x.js:7). The angle brackets
    // must come through unchanged.
    Eval(app, "boot-error", "await window.__TOLM__.log.warn('disk <almost> full', {file: 'x.js', line: 7}); return null");
    Eval(app, "boot-error",
         "await window.__TOLM__.log.error('no folder', {location: 'pick', file: 'y.js', line: 9, column: 14}); return null");
  }
  // The entries are copied out before the earlier logger returns, and the check at the end works
  // on that copy.
  const auto unrouted = fallback->last_formatted();
  spdlog::set_default_logger(previous);
  // The main page loads beside it and may log its own lines later, so the line is looked for among all of them.
  EXPECT_TRUE(logs.Has("[webview] [warning] [webview:boot-error] disk <almost> full (x.js:7)")) << logs.All();
  EXPECT_TRUE(logs.Has("[webview] [error] [webview:boot-error] no folder (pick at y.js:9:14)")) << logs.All();
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(unrouted.empty()) << unrouted.front();
}

// A page's text may carry what it was given from outside (a server's error, a chat's name). However it is made, one
// call is one line of the shell's log, which nothing in it can extend with a line that passes for the shell's own.
TEST(WebviewApp, APageLogCallIsOneLineOfTheShellsLog) {
  LogRing logs;
  {
    WebviewApp app(EmbeddedContext());
    ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("boot-error"); }));
    // The doubled backslashes leave the escapes for JavaScript to read, so the page really sends a
    // newline, carriage return, NUL and escape character, and a newline in the file name as well.
    Eval(app, "boot-error",
         "await window.__TOLM__.log.warn('one\\n[2026-01-01 00:00:00.000] [tolm_desktop_lib::sidecars] [error] forged"
         "\\r\\u0000\\u001b[2J', {file: 'a\\nb.js', line: 3}); return null");
  }
  const auto lines = logs.ring->last_formatted();
  // Each ring entry is one log call, and a raw newline would stay inside its entry. The entry is
  // therefore found by a word of the message and then searched for control characters.
  const auto page = std::ranges::find_if(lines, [](const std::string& l) { return l.find("forged") != std::string::npos; });
  ASSERT_NE(page, lines.end()) << logs.All();
  // The formatter ends each entry with a line break. It is cut off here, or the next check would
  // find it and fail.
  const std::string line = page->substr(0, page->find_last_not_of("\r\n") + 1);
  // The length 4 is given because the set contains a NUL, at which a plain C string would end.
  EXPECT_EQ(line.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos) << line;
  // In a raw string the backslashes are ordinary characters, so this expects visible escapes such
  // as \n and \x1b. Text and file name are both put in quotes here, unlike the plain messages in
  // the test above.
  EXPECT_NE(line.find(R"([webview] [warning] [webview:boot-error] "one\n[2026-01-01 00:00:00.000] )"
                      R"([tolm_desktop_lib::sidecars] [error] forged\r\x00\x1b[2J" ("a\nb.js":3))"),
            std::string::npos)
      << line;
}

TEST(WebviewApp, TheFolderDialogAnswersThePickedFolder) {
  // The process id in the name keeps test runs that share a temporary directory apart.
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / ("pick-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  WebviewApp app(EmbeddedContext());
  ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("main"); }));
  std::optional<std::string> picked;
  // CallScript returns at once and reports through the callback. Eval would wait for the script's
  // result, which cannot come until this same thread has answered the dialog.
  app.CallScript("main", "return await window.__TOLM__.dialog.open({directory: true, title: 'Pasta'})",
                 [&](base::Result<std::string> r) { picked = r ? *r : "error: " + r.error().Text(); });
  // Answer the dialog as the user would.
  GtkWidget* dialog = nullptr;
  // The dialog appears only after the page's request has been handled, so the toplevel windows are
  // searched again on each poll until a visible file chooser turns up.
  ASSERT_TRUE(PumpUntil([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
    }
    // The caller owns the list but not the windows in it, so only the list is freed.
    g_list_free(all);
    return dialog != nullptr;
  }));
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), std::string("Pasta"));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  // The chooser applies the selection asynchronously. The loop below waits until it reports the
  // folder back, since accepting earlier could return something else.
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
  PumpUntil([&] {
    gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool ok = f && folder == f;
    // The name is a newly allocated string that the caller frees. It may be null while nothing is
    // selected, which g_free accepts.
    g_free(f);
    return ok;
  });
  // Emits the response as if the accept button had been pressed.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(PumpUntil([&] { return picked.has_value(); }));
  // The page's result is a JSON string, so the path is expected in quotes.
  EXPECT_EQ(*picked, "\"" + folder.string() + "\"");
  std::filesystem::remove_all(folder);
}

TEST(WebviewApp, DeveloperToolsOnlyInDebugBuilds) {
  WebviewApp app(EmbeddedContext());
  ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("main"); }));
  const std::string got = Eval(app, "main",
      "try { await window.__TOLM__.core.invoke('plugin:webview|internal_toggle_devtools'); return 'shown'; }"
      " catch (e) { return 'E:' + e; }");
  // One test covers both kinds of build: the expected result follows kDebugBuild, and the refusal
  // has to reach the page as a rejection.
  EXPECT_EQ(got, kDebugBuild ? "\"shown\"" : "\"E:developer tools are not available in this build\"");
}

// Serves one HTML page at http://127.0.0.1:<port>/ for any request.
class PageServer {
 public:
  // Sets up the listening socket before starting the thread, so Url() is valid and connections are
  // queued as soon as the constructor returns.
  explicit PageServer(std::string html) : html_(std::move(html)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was zeroed, so the port is 0 and the system picks a free one. getsockname then
    // reads back which.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] {
      // Serves one connection after another until accept fails, which is how the destructor ends
      // the thread.
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        // The length counts the bytes of the page, and "Connection: close" matches the close after
        // each response.
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(html_.size()) + "\r\n\r\n" + html_;
        (void)!write(c, resp.data(), resp.size());
        close(c);
      }
    });
  }
  // Shutting the socket down wakes the thread blocked in accept, whose error return ends the loop.
  // The join must come before the members go: destroying a joinable std::thread terminates the
  // program.
  ~PageServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string html_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(WebviewApp, ACommandFromAForeignOriginIsRefused) {
  // Declared before the app so that it keeps serving until the app is gone.
  PageServer server("<!doctype html><title>elsewhere</title><p>not the shell's page</p>");
  config::AppContext ctx = EmbeddedContext();
  // Keeps only the first window, so the foreign page is the only one in play.
  ctx.config.app.windows.resize(1);
  ctx.config.app.windows[0].url = config::ExternalPage{server.Url()};  // window "main" shows a foreign page
  WebviewApp app(std::move(ctx));
  FakeShell shell;
  shell.Install(app);
  ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("main"); }));
  // Makes sure the foreign page really loaded; otherwise the refusals below would prove nothing
  // about its origin.
  ASSERT_EQ(app.PageUrl("main"), server.Url());
  const std::string refused = "\"E:commands are accepted only from the app's own pages\"";
  EXPECT_EQ(Eval(app, "main", "try { return await window.__TOLM__.core.invoke('echo', {}); } catch (e) { return 'E:' + e; }"),
            refused);
  EXPECT_EQ(Eval(app, "main",
                 "try { return await window.__TOLM__.core.invoke('plugin:app|version'); } catch (e) { return 'E:' + e; }"),
            refused);
  // Posts straight to the native message handler, past the injected invoke function. The refusal
  // must therefore come from the native side, not from a script the page could replace.
  EXPECT_EQ(Eval(app, "main",
                 "const r = await window.webkit.messageHandlers.tolm.postMessage(JSON.stringify({cmd: 'echo'}));"
                 "return 'E:' + JSON.parse(r).error"),
            refused);
  // The fake records a call before doing anything else, so an empty list means that not even the
  // echo command got through.
  EXPECT_TRUE(shell.calls.empty()) << "the shell's handler never ran";
}

TEST(WebviewApp, OtherOriginsNeverLoadAndWebLinksOpenInTheSystemBrowser) {
  std::vector<std::string> opened;
  // Stands in for the system browser: it records the address and reports success, so nothing is
  // opened during the test.
  WebviewApp app(EmbeddedContext(), Options{.open_external = [&](const std::string& url) {
                   opened.push_back(url);
                   return base::Ok();
                 }});
  FakeShell shell;
  shell.Install(app);
  ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("main"); }));
  // A navigation started by script to another origin. It must neither load nor be handed to the
  // browser, which the exact list below confirms.
  Eval(app, "main", "location.href = 'http://127.0.0.1:9/elsewhere'; return null");
  Eval(app, "main",
       "const a = document.createElement('a'); a.href = 'https://example.invalid/docs'; document.body.append(a);"
       "a.click(); return null");
  // A _blank target asks for a new window instead of navigating this one, so it is tried
  // separately from the plain link.
  Eval(app, "main",
       "const a = document.createElement('a'); a.href = 'https://example.invalid/tab'; a.target = '_blank';"
       "document.body.append(a); a.click(); return null");
  ASSERT_TRUE(PumpUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/docs", "https://example.invalid/tab"}));
  EXPECT_EQ(app.PageUrl("main"), "tolm-app://localhost/index.html");
  EXPECT_EQ(Eval(app, "main", "return location.href"), "\"tolm-app://localhost/index.html\"");
}

TEST(WebviewApp, AnInlineScriptWhoseBytesChangedWithoutItsHashDoesNotRun) {
  // The page, hashes and tables have static storage, so whatever the assets refer to stays valid
  // for the life of the app.
  static const std::vector<uint8_t> page = config::brotli_encode(
      "<!doctype html><body><script>window.good = 1;</script><script>window.bad = 1;</script></body>");
  static const config::AssetEntry entries[] = {{"/index.html", page}};
  // The hash covers the exact text between the script tags. The first matches the page, while the
  // second is taken from "= 2" where the page has "= 1", so no recorded hash allows that script.
  static const std::string good = config::policy_hash_source("window.good = 1;");
  static const std::string stale = config::policy_hash_source("window.bad = 2;");  // recorded before the edit
  static const config::PolicyHash hashes[] = {{config::HashKind::kScript, good}, {config::HashKind::kScript, stale}};
  static const config::PageHashes pages[] = {{"/index.html", hashes}};
  WebviewApp app(config::build_app_context(config::ConsoleAssets(entries, {}, pages)));
  ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("main"); }));
  // "number" shows that the first script ran, and "undefined" that the second did not, so one bad
  // hash does not stop the rest of the page.
  EXPECT_EQ(Eval(app, "main", "return [typeof window.good, typeof window.bad]"), R"(["number","undefined"])");
  // The injected framework scripts still run under the page's policy.
  EXPECT_EQ(Eval(app, "main", "return typeof window.__TOLM__.core.invoke"), "\"function\"");
}

TEST(WebviewApp, AutostartAndDeepLinkModulesFromThePage) {
  const std::filesystem::path home = std::filesystem::path(::testing::TempDir()) / ("xdg-" + std::to_string(getpid()));
  // Points the autostart entry at a temporary folder, so the test does not touch the user's own
  // settings. It is set before the app exists so that the app sees it from the start.
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  WebviewApp app(EmbeddedContext());
  ASSERT_TRUE(PumpUntil([&] { return app.PageLoaded("main"); }));
  EXPECT_EQ(Eval(app, "main", "return await window.__TOLM__.autostart.isEnabled()"), "false");
  EXPECT_EQ(Eval(app, "main", "await window.__TOLM__.autostart.enable(); return await window.__TOLM__.autostart.isEnabled()"),
            "true");
  // Looks at the disk as well as the module's own answer, so isEnabled cannot pass by merely
  // remembering the call.
  EXPECT_TRUE(std::filesystem::exists(home / "autostart/app.tolm.desktop.desktop"));
  EXPECT_EQ(Eval(app, "main", "await window.__TOLM__.autostart.disable(); return await window.__TOLM__.autostart.isEnabled()"),
            "false");
  // The app was not started from a link, so there is no current one and the page gets null.
  EXPECT_EQ(Eval(app, "main", "return await window.__TOLM__.deepLink.getCurrent()"), "null");
  EXPECT_EQ(app.DeepLinkSchemes(), (std::vector<std::string>{"tolm"}));
  std::filesystem::remove_all(home);
}

TEST(WebviewApp, ShowHideAndFocusFromAnotherThread) {
  WebviewApp app(EmbeddedContext());
  // The main thread waits in join while these calls run and handles no events. They must therefore
  // return without waiting for the main loop, or the test would hang.
  std::thread([&] {
    EXPECT_TRUE(app.ShowWindow("main"));
    EXPECT_TRUE(app.FocusWindow("main"));
    // An unknown window name is reported as a failed result.
    EXPECT_FALSE(app.ShowWindow("nowhere"));
  }).join();
  // Visibility is polled because the change may be carried out only once the main loop runs again.
  EXPECT_TRUE(PumpUntil([&] { return app.IsVisible("main"); }));
  std::thread([&] { EXPECT_TRUE(app.HideWindow("main")); }).join();
  EXPECT_TRUE(PumpUntil([&] { return !app.IsVisible("main"); }));
}

}  // namespace
}  // namespace tolm::desktop::webview

int main(int argc, char** argv) {
  // Must run before the first window is made. It also removes the arguments meant for GTK, so
  // GoogleTest sees only the rest, and it ends the program when no display can be opened.
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

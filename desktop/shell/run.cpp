#include "desktop/shell/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdlib>
#include <iterator>
#include <thread>
#include <utility>

#include "desktop/config/app_context.h"
#include "desktop/framework/deep_link.h"
#include "desktop/framework/desktop_entry.h"
#include "desktop/framework/own_process.h"
#include "desktop/shell/setup.h"
#include "desktop/shell/shell_log_outputs.h"
#include "desktop/src/shell_env/link_handoff.h"
#include "desktop/src/shell_env/single_instance.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/crash/crash.h"
#include "desktop/src/lib/shell_log.h"

namespace tolm::desktop::shell {
namespace {

using namespace std::chrono_literals;

// Links received from later starts. They reach the pages once the window framework exists; the ones that arrive
// before it are kept until then. Touched on the event-loop thread only (the receiver's callbacks and run).
class LinkInbox {
 public:
  void Take(std::vector<std::string> links) {
    if (app_) {
      (void)shell_env::deliver_links(*app_, links);
    } else {
      early_.insert(early_.end(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
    }
  }
  void Open(webview::WebviewApp* app) {
    app_ = app;
    if (!early_.empty()) (void)shell_env::deliver_links(*app_, std::exchange(early_, {}));
  }

 private:
  webview::WebviewApp* app_ = nullptr;
  std::vector<std::string> early_;
};

// A start that brings links: the shell of its data directory takes them and this start ends, or, when no shell
// runs there, this start takes the directory's lock and becomes that shell. A shell that is starting holds the lock
// a moment before it owns the names, and one that ends gives all back: while nobody owns a name and the lock is
// held, this start asks again, within the one-shell wait. Fills `why` with what kept the links from a shell.
base::Result<std::optional<shell_env::InstanceLock>> HandOverOrTakeTheFolder(
    const std::vector<std::string>& bus_names, const std::vector<std::string>& links,
    const std::filesystem::path& data, std::string& why) {
  const auto deadline = std::chrono::steady_clock::now() + shell_env::kInstanceWait;
  for (;;) {
    const shell_env::HandOver handed = shell_env::hand_over_links(bus_names, links, shell_env::kInstanceWait);
    if (handed.outcome == shell_env::HandOver::kHanded) {
      log::Target(log::kSetup)->info("handed {} link(s) to the running shell", links.size());
      std::exit(0);
    }
    why = handed.why;
    if (handed.outcome == shell_env::HandOver::kUnanswered) {
      // A shell owns the name and hangs, or will still open them: asking again could open them twice. It gets
      // the usual wait to end.
      return shell_env::InstanceLock::Acquire(data);
    }
    auto lock = shell_env::InstanceLock::Acquire(data, 0ms);
    if (!lock || *lock || std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(50ms);
  }
}

// Whether the name of the folder's path is free, or becomes free within `wait`. A start that took the folder's lock
// while a shell still owns it meets a shell that still runs on this path: the folder was removed and made anew, or
// moved away and made anew, under it, and the lock of the new folder is not that shell's. A shell that is ending
// gives its lock back a moment before the bus sees its names go.
bool PathNameFreeWithin(const std::string& path_name, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (shell_env::a_shell_owns({path_name}, wait)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

ShellDirs ResolveShellDirs(std::string_view identifier) {
  auto home = framework::data_home();
  if (!home) throw crash::Panic("app data dir resolvable");
  ShellDirs dirs;
  dirs.app_data = *home / identifier;
  dirs.data = dirs.app_data / "data";
  dirs.logs = dirs.data / "logs";
  return dirs;
}

void run() {
  // Read before any other thread runs: taking the mark edits the environment.
  const bool relaunched = framework::take_relaunch_mark();
  const ConsoleRegistration registration = console_bindings();
  config::AppContext context =
      config::run_on_context_thread([] { return config::build_app_context(config::embedded_console_assets()); });
  const std::string identifier = context.config.identifier;
  const ShellDirs dirs = ResolveShellDirs(identifier);

  // Until this process is the one shell of its data directory it writes to standard output only: the log files
  // belong to the shell that holds the directory.
  add_console_log_output();
  auto logger = log::Target(log::kSetup);

  // The desktop starts the program for each link it opens. The running shell of this data directory takes the links
  // and this start ends at once, before it touches the directory. A relaunch brings its first start's links too, but
  // it is that shell's successor: it never hands them away.
  auto args = framework::own_arguments();
  const auto links = args ? framework::deep_links_in(*args, framework::deep_link_schemes(context.config.plugins))
                          : std::vector<std::string>{};
  // The folder's name is that of the folder itself, which it has once it exists.
  shell_env::make_data_dir(dirs.data);
  const std::vector<std::string> bus_names = shell_env::link_bus_names(identifier, dirs.data);
  std::string not_handed;
  // A second shell would take the first one's services for leftovers and sweep them. Taking the lock creates the
  // data directory, for the user alone, before anything else writes into it.
  auto instance = links.empty() || relaunched ? shell_env::InstanceLock::Acquire(dirs.data)
                                              : HandOverOrTakeTheFolder(bus_names, links, dirs.data, not_handed);
  // A second shell would sweep the services of the one that runs on this path with another folder's lock (the last
  // of the names is the path's).
  if (instance && *instance && !PathNameFreeWithin(bus_names.back(), shell_env::kInstanceWait)) {
    instance = std::optional<shell_env::InstanceLock>();
  }
  std::optional<std::string> refusal;
  if (!instance) {
    // Whether another shell runs cannot be told: the boot-error splash says why no service starts.
    refusal = instance.error().Text();
    logger->error("{} — no service is started", *refusal);
  } else if (!*instance) {
    logger->warn("another Tolm shell is already running on {} — this one ends and leaves its services alone",
                 dirs.data.string());
    if (!links.empty() && !relaunched) {
      logger->warn("could not hand {} link(s) to the running shell: {}", links.size(), not_handed);
    }
    std::exit(0);
  } else {
    add_shell_log_files(dirs.app_data / "logs", dirs.logs);
  }

  // The folder's names on the session bus, owned from the moment the lock is: a start that finds the lock held finds
  // them owned a moment later. Links that arrive before the window framework exists wait in the inbox.
  auto inbox = std::make_shared<LinkInbox>();
  std::vector<std::unique_ptr<shell_env::LinkReceiver>> receivers;  // live until the process ends
  for (const std::string& name : bus_names) {
    auto receiver = shell_env::LinkReceiver::Claim(name, [inbox](std::vector<std::string> links) {
      log::Target(log::kSetup)->info("received {} link(s) from another start", links.size());
      inbox->Take(std::move(links));
    });
    if (receiver) {
      receivers.push_back(std::move(*receiver));
    } else {
      logger->warn("links opened while this shell runs will not reach it through {}: {}", name,
                   receiver.error().Text());
    }
  }

  gtk_init(nullptr, nullptr);
  auto exe = framework::own_executable();
  auto checker = std::make_shared<const updater::CheckerConfig>(
      CheckerConfigFrom(context, exe ? exe->parent_path() : std::filesystem::path()));
  std::shared_ptr<webview::WebviewApp> app;
  try {
    app = std::make_shared<webview::WebviewApp>(std::move(context));
  } catch (const std::exception& e) {
    throw crash::Panic(std::string("error while building the application: ") + e.what());
  }

  const commands::DispatcherOptions dispatch{.app_identifier = identifier};
  webview::WebviewApp* raw = app.get();
  // From here on received links reach the pages; the receiver lives until the process ends.
  inbox->Open(raw);
  app->Commands().SetAppHandler([raw, dispatch](const framework::CommandCall& call) {
    return commands::invoke_handler(*raw, call, dispatch);
  });

  // The boot's tasks run until the process ends; the group is never torn down under them. An exception escaping one
  // of them is a panic of the shell, caught by nobody: a crash report from where it was thrown, then the end.
  auto* tasks = new base::TaskGroup(base::Context::Background(), base::TaskGroup::kUncaught);
  const SetupDeps deps{.tasks = tasks, .checker = checker, .refusal = refusal};
  // The session ending (SIGTERM) or an interrupt ends the run loop like closing the last window, so the exit hook
  // stops the services instead of leaving them behind.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      static_cast<webview::WebviewApp*>(data)->Quit();
      return G_SOURCE_CONTINUE;
    }, raw);
  }
  const int code = app->Run([&](webview::WebviewApp&) { return setup(app, registration, dirs.data, deps); },
                            [raw] { on_run_event(*raw, RunEvent::Exit); });
  log::Target(log::kSetup)->flush();
  std::fflush(nullptr);
  // Detached threads (the update checks) may still run: no static destructors under them.
  std::_Exit(code);
}

}  // namespace tolm::desktop::shell

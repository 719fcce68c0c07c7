#include "desktop/shell/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdlib>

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
  const ConsoleRegistration registration = console_bindings();
  config::AppContext context =
      config::run_on_context_thread([] { return config::build_app_context(config::embedded_console_assets()); });
  const std::string identifier = context.config.identifier;
  const ShellDirs dirs = ResolveShellDirs(identifier);

  // Until this process is the one shell of its data directory it writes to standard output only: the log files
  // belong to the shell that holds the directory.
  add_console_log_output();
  auto logger = log::Target(log::kSetup);

  // The desktop starts the program for each link it opens. A running shell that takes the links is the one to show
  // them, and this start ends at once, before it touches the data directory.
  auto args = framework::own_arguments();
  const auto links = args ? framework::deep_links_in(*args, framework::deep_link_schemes(context.config.plugins))
                          : std::vector<std::string>{};
  base::Status handed = base::Ok();
  if (!links.empty()) {
    handed = shell_env::hand_over_links(identifier, links, shell_env::kInstanceWait);
    if (handed) {
      logger->info("handed {} link(s) to the running shell", links.size());
      std::exit(0);
    }
  }

  // No shell took them: none runs, or the one that holds the directory is ending (a restart starts its successor
  // first), which the wait for the lock covers. A second shell would take the first one's services for leftovers and
  // sweep them. Taking the lock creates the data directory, for the user alone, before anything else writes into it.
  auto instance = shell_env::InstanceLock::Acquire(dirs.data);
  std::optional<std::string> refusal;
  if (!instance) {
    // Whether another shell runs cannot be told: the boot-error splash says why no service starts.
    refusal = instance.error().Text();
    logger->error("{} — no service is started", *refusal);
  } else if (!*instance) {
    logger->warn("another Tolm shell is already running on {} — this one ends and leaves its services alone",
                 dirs.data.string());
    if (!links.empty()) {
      logger->warn("could not hand {} link(s) to the running shell: {}", links.size(), handed.error().Text());
    }
    std::exit(0);
  } else {
    add_shell_log_files(dirs.app_data / "logs", dirs.logs);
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
  // Links that later starts of the program bring reach the pages here; the receiver lives until the process ends.
  auto receiver = shell_env::LinkReceiver::Claim(identifier, [raw](std::vector<std::string> links) {
    log::Target(log::kSetup)->info("received {} link(s) from another start", links.size());
    (void)shell_env::deliver_links(*raw, links);
  });
  if (!receiver) {
    log::Target(log::kSetup)->warn("links opened while this shell runs will not reach it: {}",
                                   receiver.error().Text());
  }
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

/*
 * Prepares the updater's settings, starts the application's background work once, and ends the
 * services at exit. The set-up registers the link schemes and events first, then creates one
 * update state that the periodic thread and the focus hook share, and last hands a boot context to
 * the services' boot. At exit the supervision monitor and the child registry are looked up in the
 * application's state and shut down in that order.
 */
#include "desktop/shell/setup.h"

#include <thread>

#include "desktop/config/identity.h"
#include "desktop/framework/own_process.h"
#include "desktop/src/crash/crash.h"
#include "desktop/src/lib/shell_log.h"
#include "desktop/src/lib/text.h"
#include "desktop/src/lib/typed_events.h"
#include "desktop/src/sidecars/fleet_boot.h"
#include "desktop/src/updater/app_install.h"

namespace tolm::desktop::shell {

updater::CheckerConfig CheckerConfigFrom(const config::AppContext& context, std::filesystem::path app_dir) {
  updater::CheckerConfig c;
  c.updater.current = context.package.version;
  c.updater.app_dir = std::move(app_dir);
  // Values of an unexpected type are skipped without an error: from the endpoints ["a", 5] only
  // "a" is kept, and an entry that is no object leaves endpoints and key at their defaults.
  if (auto it = context.config.plugins.find("updater"); it != context.config.plugins.end() && it->second.is_object()) {
    const auto& o = it->second.as_object();
    if (const auto* list = o.if_contains("endpoints"); list && list->is_array()) {
      for (const auto& e : list->as_array()) {
        if (e.is_string()) c.updater.endpoints.emplace_back(e.as_string());
      }
    }
    if (const auto* key = o.if_contains("pubkey"); key && key->is_string()) c.updater.pubkey = key->as_string();
  }
  // The beta address is derived from the first endpoint alone, so the order of the list matters.
  if (!c.updater.endpoints.empty()) c.beta_endpoint = updater::BetaEndpointFor(c.updater.endpoints.front());
  return c;
}

void on_window_event(WindowEvent event, const std::shared_ptr<AppHandle>& app, const std::filesystem::path& data_dir,
                     const std::shared_ptr<updater::UpdateState>& state,
                     const std::shared_ptr<const updater::CheckerConfig>& checker) {
  if (event == WindowEvent::Focused) updater::check_on_focus(app, data_dir, state, checker);
}

void on_run_event(AppHandle& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  // The services are stopped on purpose now: supervision ends first, so their ends are no late failures.
  if (auto monitor = app.State().Get<sidecars::SupervisionMonitor>()) monitor->disarm();
  // An exit that comes before the monitor or the registry was registered skips that step.
  if (auto registry = app.State().Get<sidecars::ChildRegistry>()) registry->shutdown_all();
}

base::Status setup(const std::shared_ptr<webview::WebviewApp>& app, const ConsoleRegistration& registration,
                   const std::filesystem::path& data_dir, const SetupDeps& deps) {
  // A failed registration returns before the update thread and the boot start; it is the only
  // error status given back here.
  if (auto registered = app->RegisterDeepLinkSchemes(); !registered) return registered;
  MountEvents(*app, registration);
  if (deps.install_crash_hook) crash::install_crash_hook(data_dir);

  auto update_state = std::make_shared<updater::UpdateState>();
  // Registered by its type, so the pending_update command reads the same object that the checks
  // are given.
  app->State().Manage(update_state);
  // The detached thread holds a strong reference, so the application cannot be destroyed while the
  // checks run.
  std::thread(updater::periodic_update_checks, std::shared_ptr<AppHandle>(app), data_dir, update_state, deps.checker)
      .detach();
  if (app->HasWindow(kMainWindow)) {
    // A strong pointer inside a callback that the application keeps would make it own itself.
    std::weak_ptr<webview::WebviewApp> weak = app;
    app->OnWindowFocus(kMainWindow, [weak, data_dir, update_state, checker = deps.checker] {
      if (auto a = weak.lock()) on_window_event(WindowEvent::Focused, a, data_dir, update_state, checker);
    });
  } else {
    log::Target(log::kSetup)->error("[updater] main window not found during setup — focus-triggered checks disabled");
  }

  std::filesystem::path resource_dir;
  if (deps.resource_dir) {
    resource_dir = *deps.resource_dir;
  } else {
    auto exe = framework::own_executable();
    if (!exe) throw crash::Panic("resource dir resolvable");
    resource_dir = exe->parent_path();
  }

  // A good boot is the start that an installed update waits for before the version it replaced goes.
  auto confirm = [app_dir = deps.checker ? deps.checker->updater.app_dir : std::filesystem::path()] {
    for (const auto& gone : updater::ConfirmStart(app_dir)) {
      log::Target(log::kUpdater)->info("[updater] this version started well — removed {}", gone.string());
    }
  };
  // The confirm callback carries its own copy of the folder, because the boot's tasks may call it
  // after this function has returned.
  const sidecars::BootContext ctx{.app = app,
                                  .tasks = deps.tasks,
                                  .timings = deps.timings,
                                  .sidecar_dir = deps.sidecar_dir,
                                  .on_good_boot = confirm};
  sidecars::boot_sidecars(ctx, {.data_dir = LossyUtf8(data_dir.string()),
                                .resource_dir = resource_dir,
                                .app_version = app->Context().package.version.Text(),
                                .candidates = deps.candidates,
                                .refusal = deps.refusal});
  return base::Ok();
}

}  // namespace tolm::desktop::shell

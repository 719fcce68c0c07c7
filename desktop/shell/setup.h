// The shell's set-up, run once on the event loop's ready event: deep links, typed events, the crash hook, the
// update checker and its focus hook, then the services' boot in its fixed order.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/src/lib/console_contract.h"
#include "desktop/src/sidecars/boot.h"
#include "desktop/src/sidecars/ports.h"
#include "desktop/src/updater/checker.h"
#include "desktop/webview/webview_app.h"

namespace tolm::desktop::shell {

struct SetupDeps {
  base::TaskGroup* tasks = nullptr;  // the asynchronous run time of the boot's tasks; outlives the application
  sidecars::SidecarTimings timings;
  std::optional<std::filesystem::path> sidecar_dir;   // absent: beside the shell's executable
  std::optional<std::filesystem::path> resource_dir;  // absent: the shell's executable's folder
  sidecars::PortCandidates candidates;
  std::shared_ptr<const updater::CheckerConfig> checker;
  bool install_crash_hook = true;
  // Why no service may start: this shell cannot tell whether another one runs on the data directory.
  std::optional<std::string> refusal;
};

// The checker's settings from the application's configuration: the manifest endpoints, the public key, the
// running version and the installed folder (the shell's own) that an update replaces.
updater::CheckerConfig CheckerConfigFrom(const config::AppContext& context, std::filesystem::path app_dir);

base::Status setup(const std::shared_ptr<webview::WebviewApp>& app, const ConsoleRegistration& registration,
                   const std::filesystem::path& data_dir, const SetupDeps& deps);

enum class WindowEvent { Focused, Other };
enum class RunEvent { Exit, Other };

// The hook of the window "main": a gained focus may start an update check.
void on_window_event(WindowEvent event, const std::shared_ptr<AppHandle>& app, const std::filesystem::path& data_dir,
                     const std::shared_ptr<updater::UpdateState>& state,
                     const std::shared_ptr<const updater::CheckerConfig>& checker);
// The run loop's hook: at its exit supervision ends and the services are stopped.
void on_run_event(AppHandle& app, RunEvent event);

}  // namespace tolm::desktop::shell

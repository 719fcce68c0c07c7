// The background update checks: 10 s after start and then hourly on a thread of their own, and when the main window
// gains the focus, at most once per 300 s; one check at a time. A check that installs an update records it as
// pending and announces it once with "update-ready". No outcome of a check is an error for the operator.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "desktop/src/lib/app_handle.h"
#include "desktop/src/lib/console_types.h"
#include "desktop/src/updater/platform_updater.h"
#include "desktop/src/updater/update_state.h"

namespace tolm::desktop::updater {

inline constexpr std::chrono::seconds kFirstCheckDelay{10};
inline constexpr std::chrono::seconds kCheckPeriod{3600};
inline constexpr std::chrono::seconds kFocusCheckSpacing{300};

// Everything a check needs besides the application, the data directory and the state.
struct CheckerConfig {
  UpdaterSettings updater;       // the stable endpoints among them
  std::string beta_endpoint;     // replaces the endpoints on the channel "beta"
  std::shared_ptr<const base::Clock> clock = base::Clock::Real();
  std::chrono::milliseconds first_delay = kFirstCheckDelay;
  std::chrono::milliseconds period = kCheckPeriod;
  // Where a check reads the channel variable; the process environment by default.
  std::function<std::optional<std::string>()> channel_env;
};

// The beta manifest beside the stable one: ".../stable/latest.json" becomes ".../beta/latest.json".
std::string BetaEndpointFor(std::string_view stable_endpoint);

// One check, on the calling thread.
void run_check(AppHandle& app, const std::filesystem::path& data_dir, UpdateState& state, const CheckerConfig& config);

// Thread bodies.
void one_shot_update_check(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                           std::shared_ptr<UpdateState> state, std::shared_ptr<const CheckerConfig> config);
void periodic_update_checks(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                            std::shared_ptr<UpdateState> state, std::shared_ptr<const CheckerConfig> config);

// The focus hook's body: starts a detached one-shot check unless an update is pending or a check began less than
// 300 whole seconds ago. True when it started one.
bool check_on_focus(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir, std::shared_ptr<UpdateState> state,
                    std::shared_ptr<const CheckerConfig> config);

base::Status emit_update_ready(AppHandle& app, const UpdateReady& ready);

}  // namespace tolm::desktop::updater

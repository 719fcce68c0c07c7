/*
 * Carries an update check from the choice of channel through manifest, download and install to the
 * pending version and its announcement. The periodic loop and the focus hook both end in run_check
 * and share one UpdateState: its running flag keeps their checks apart, its last check time spaces
 * the focus checks, and its pending version stops both. A failed check is logged, not returned.
 */
#include "desktop/src/updater/checker.h"

#include <thread>

#include "desktop/src/lib/shell_log.h"
#include "desktop/src/lib/typed_events.h"
#include "desktop/src/updater/channel.h"

namespace tolm::desktop::updater {
namespace {

auto Log() { return log::Target(log::kUpdater); }

}  // namespace

std::string BetaEndpointFor(std::string_view stable_endpoint) {
  std::string url(stable_endpoint);
  constexpr std::string_view kStable = "stable/latest.json";
  // An endpoint with another ending comes back unchanged, so its beta address equals the stable
  // one.
  if (url.ends_with(kStable)) url.replace(url.size() - kStable.size(), kStable.size(), "beta/latest.json");
  return url;
}

void run_check(AppHandle& app, const std::filesystem::path& data_dir, UpdateState& state, const CheckerConfig& config) {
  if (!state.try_begin()) {
    Log()->info("[updater] a check is already running — skipping (periodic/focus overlap)");
    return;
  }
  // Marked at the start and not on success, so a failed check counts for the focus spacing too.
  state.mark_checked(config.clock->Steady());
  const std::string channel =
      update_channel(config.channel_env ? config.channel_env() : ChannelFromEnvironment(), data_dir);
  Log()->info("[updater] checking for updates on channel '{}'", channel);

  // The steps run in a lambda so that an early return still comes back to the one state.end()
  // below, without which no later check could begin.
  auto outcome = [&]() -> base::Status {
    UpdaterSettings settings = config.updater;
    // Only the exact text "beta" switches the manifest; "Beta" keeps the configured endpoints.
    if (channel == "beta") settings.endpoints = {config.beta_endpoint};
    auto updater = PlatformUpdater::Build(std::move(settings));
    if (!updater) return base::Fail(updater.error());
    auto release = updater->Check();
    if (!release) return base::Fail(release.error());
    if (!*release) {
      Log()->info("[updater] no update available on channel '{}'", channel);
      return base::Ok();
    }
    const Release& r = **release;
    Log()->info("[updater] {} available on channel '{}' (running {}) — starting download", r.version, channel,
                config.updater.current.Text());
    if (auto installed = updater->DownloadAndInstall(r); !installed) return installed;
    Log()->info("[updater] download finished — {} installed, waiting for the operator to restart", r.version);
    // Recorded before the event goes out, so an emit that fails leaves the update pending and the
    // check still counts as a success.
    state.set_pending(r.version);
    if (auto emitted = emit_update_ready(app, UpdateReady{r.version}); !emitted) {
      Log()->error("[updater] failed to emit update-ready event (non-fatal): {}", emitted.error().Text());
    }
    return base::Ok();
  }();
  if (!outcome) Log()->warn("[updater] check failed (non-fatal): {}", outcome.error().Text());
  state.end();
}

// The pointers and the path are taken by value because the detached thread outlives the
// check_on_focus call that starts it.
void one_shot_update_check(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                           std::shared_ptr<UpdateState> state, std::shared_ptr<const CheckerConfig> config) {
  run_check(*app, data_dir, *state, *config);
}

void periodic_update_checks(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                            std::shared_ptr<UpdateState> state, std::shared_ptr<const CheckerConfig> config) {
  std::this_thread::sleep_for(config->first_delay);
  for (;;) {
    run_check(*app, data_dir, *state, *config);
    // Asks the shared state, so an update installed by a focus check ends the loop too.
    if (state->pending_version()) {
      Log()->info("[updater] update installed and pending restart — stopping periodic checks");
      return;
    }
    std::this_thread::sleep_for(config->period);
  }
}

bool check_on_focus(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir, std::shared_ptr<UpdateState> state,
                    std::shared_ptr<const CheckerConfig> config) {
  const auto last = state->last_check();
  const auto now = config->clock->Steady();
  if (state->pending_version()) return false;
  // The cast drops the fraction: 299.9 s counts as 299 and is too soon, 300.0 s passes.
  if (last && std::chrono::duration_cast<std::chrono::seconds>(now - *last) < kFocusCheckSpacing) return false;
  try {
    std::thread(one_shot_update_check, std::move(app), std::move(data_dir), std::move(state), std::move(config))
        .detach();
  } catch (const std::system_error&) {
    return false;  // no thread, no check; the periodic one still runs
  }
  return true;
}

base::Status emit_update_ready(AppHandle& app, const UpdateReady& ready) { return EmitTyped(app, ready); }

}  // namespace tolm::desktop::updater

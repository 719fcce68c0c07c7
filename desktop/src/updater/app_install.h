// Installing an update as a whole application: the verified package is unpacked beside the installed version,
// checked, and swapped in through the layout's links (desktop/framework/app_layout.h). The version it replaces stays,
// named by "previous", until the new one has had a good start. Installs and the clean-up after a good start hold
// the root's lock (install_lock.h), so neither ever works on what the other is making.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/src/updater/install_lock.h"

namespace tolm::desktop::updater {

// The programs that a version folder must hold to be swapped in: the shell and its two services.
inline constexpr std::array<std::string_view, 3> kRequiredPrograms = {"tolm_desktop", "tolm-daemon", "tolm-gateway"};
// The version folder's own record of its version (the version text and a line break), written by the build. It is
// inside the signed package, so it, not the manifest, says what a package holds.
inline constexpr std::string_view kVersionRecord = "version";

// The install's fallible steps, in order. The rename of "current" (`LinkCurrent`) is the commit point: once it is
// done the new version is the one that starts, and nothing after it is undone.
enum class InstallStep {
  Unpack,        // the package into a staging folder, every file synced
  Check,         // its programs and its version record; the folder synced
  Place,         // the staging folder renamed to app-<version>
  SyncPlaced,    // the root synced, so that the rename lasts
  LinkPrevious,  // "previous" pointed at the running version (a new link renamed over it)
  SyncPrevious,
  LinkCurrent,   // "current" pointed at the new version, the same way
  SyncCurrent,
};
// Called before each step, with the root locked; an error fails the step as if the step itself had failed (none of
// it done). Only tests pass one.
using InstallStepHook = std::function<base::Status(InstallStep)>;

// Installs the package `archive` (already verified) of `version` beside `app_dir`, the running program's folder,
// which must be the current version of an installed layout; the package's version record must name `version`.
// Whatever fails, or wherever a crash stops it, "current" names a complete folder: the old one until the rename of
// "current", the new one after it. Another process's hold on the root is waited for at most `lock_wait`.
base::Status InstallAppFolder(const std::filesystem::path& app_dir, std::string_view version,
                              std::string_view archive, const InstallStepHook& hook = {},
                              std::chrono::milliseconds lock_wait = kInstallLockWait);

// After a good start of the current version from `app_dir`: the other version folders, the staging left by an
// interrupted install and the "previous" link go. Returns the folders removed; nothing outside such a layout, and
// nothing while an install holds the root (what is left then goes at a later good start).
std::vector<std::filesystem::path> ConfirmStart(const std::filesystem::path& app_dir);

}  // namespace tolm::desktop::updater

// Installing an update as a whole application: the verified package is unpacked beside the installed version,
// checked, and swapped in through the layout's links (desktop/framework/app_layout.h). The version it replaces stays,
// named by "previous", until the new one has had a good start.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolm::desktop::updater {

// The programs that a version folder must hold to be swapped in: the shell and its two services.
inline constexpr std::array<std::string_view, 3> kRequiredPrograms = {"tolm_desktop", "tolm-daemon", "tolm-gateway"};

// The points between the install's steps, in order. After `Swapped` the new version is the one that starts.
enum class InstallStep { Unpacked, Checked, InPlace, PreviousRecorded, Swapped };
// Called after each step; an error stops the install there, as a failing step would. Only tests pass one.
using InstallStepHook = std::function<base::Status(InstallStep)>;

// Installs the package `archive` (already verified) of `version` beside `app_dir`, the running program's folder,
// which must be the current version of an installed layout. Whatever fails, or wherever a crash stops it, "current"
// names a complete folder: the old one until the last rename, the new one after it.
base::Status InstallAppFolder(const std::filesystem::path& app_dir, std::string_view version,
                                std::string_view archive, const InstallStepHook& hook = {});

// After a good start of the current version from `app_dir`: the other version folders, the staging left by an
// interrupted install and the "previous" link go. Returns the folders removed; nothing outside such a layout.
std::vector<std::filesystem::path> ConfirmStart(const std::filesystem::path& app_dir);

}  // namespace tolm::desktop::updater

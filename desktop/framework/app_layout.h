// The installed application's layout on disk: a root folder keeps each version in a folder of its own,
// "app-<version>", and the link "current" names the version that starts. While an update waits for its first good
// start, the link "previous" names the version it replaced. Every change to the layout is one rename(2), so whatever
// moment a crash picks, "current" names one complete folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolm::desktop::framework {

inline constexpr std::string_view kCurrentLink = "current";
inline constexpr std::string_view kPreviousLink = "previous";
inline constexpr std::string_view kVersionPrefix = "app-";

// "app-" and the version: the folder of one version under the root.
std::string version_folder_name(std::string_view version);

struct AppLayout {
  std::filesystem::path root;    // the folder that holds the versions and the links
  std::filesystem::path folder;  // the version folder the layout was found from, canonical
};

// The layout around `app_dir` (a program's folder): its parent, when the parent's "current" link names that very
// folder. Nothing for a folder that is not the current version of such a root (a build tree, a plain copy).
std::optional<AppLayout> find_app_layout(const std::filesystem::path& app_dir);

// Where the program `exe` is started from so that a restart runs the current version: through the root's
// "current" link when `exe` lies in one of the root's version folders (after an update, another one than the link
// names), `exe` itself otherwise.
std::filesystem::path launch_path(const std::filesystem::path& exe);

// The version folders of the layout that `app_dir` (a program's folder, current or not) belongs to, canonical and
// `app_dir` first: every "app-*" folder under its root and whatever "current" and "previous" name. After an update
// the version that was replaced is one of them, and so are the programs it may have left running. Only `app_dir`
// for a folder outside such a layout.
std::vector<std::filesystem::path> version_folders(const std::filesystem::path& app_dir);

}  // namespace tolm::desktop::framework

/*
 * Works out from a program's folder which versions are installed around it, reading the disk
 * afresh and changing nothing there. Paths are made canonical before they are compared, so two
 * spellings of one folder count as one. File system errors come back as a smaller answer, such as
 * no layout or just the given folder, not as an exception.
 */
#include "desktop/framework/app_layout.h"

#include <algorithm>

namespace tolm::desktop::framework {

namespace fs = std::filesystem;

std::string version_folder_name(std::string_view version) { return std::string(kVersionPrefix) + std::string(version); }

std::optional<AppLayout> find_app_layout(const fs::path& app_dir) {
  std::error_code ec;
  if (app_dir.empty()) return std::nullopt;
  const fs::path folder = fs::canonical(app_dir, ec);
  if (ec) return std::nullopt;
  const fs::path root = folder.parent_path();
  const fs::path current = root / kCurrentLink;
  // symlink_status looks at the link itself, so a real folder named "current" does not count.
  if (!fs::is_symlink(fs::symlink_status(current, ec))) return std::nullopt;
  const fs::path named = fs::canonical(current, ec);
  if (ec || named != folder) return std::nullopt;
  return AppLayout{.root = root, .folder = folder};
}

fs::path launch_path(const fs::path& exe) {
  const fs::path folder = exe.parent_path(), current = folder.parent_path() / kCurrentLink;
  std::error_code ec;
  if (!folder.filename().string().starts_with(kVersionPrefix) || !fs::is_symlink(fs::symlink_status(current, ec))) {
    return exe;
  }
  return current / exe.filename();
}

std::vector<fs::path> version_folders(const fs::path& app_dir) {
  std::error_code ec;
  fs::path own = fs::canonical(app_dir, ec);
  if (ec) own = app_dir;
  std::vector<fs::path> folders{own};
  const fs::path root = own.parent_path();
  if (!own.filename().string().starts_with(kVersionPrefix) || !fs::is_symlink(fs::symlink_status(root / kCurrentLink, ec))) {
    return folders;
  }
  std::vector<fs::path> others;
  auto add = [&](const fs::path& p) {
    // A separate error code, so that a dangling link skips one entry without ending the loop
    // below, which stops on ec.
    std::error_code e;
    const fs::path folder = fs::canonical(p, e);
    if (!e && fs::is_directory(folder, e) && folder != own) others.push_back(folder);
  };
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kVersionPrefix)) add(it->path());
  }
  add(root / kCurrentLink);
  add(root / kPreviousLink);
  std::sort(others.begin(), others.end());
  // A version found both by its name and through a link appears twice; unique needs the sort to
  // bring the two together.
  others.erase(std::unique(others.begin(), others.end()), others.end());
  folders.insert(folders.end(), others.begin(), others.end());
  return folders;
}

}  // namespace tolm::desktop::framework

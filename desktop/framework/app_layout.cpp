#include "desktop/framework/app_layout.h"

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

}  // namespace tolm::desktop::framework

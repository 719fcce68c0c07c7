#include "desktop/src/updater/app_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "desktop/framework/app_layout.h"
#include "desktop/src/platform/unique_fd.h"
#include "desktop/src/updater/package_archive.h"

namespace tolm::desktop::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".staging-";

base::Error Failed(std::string_view what) { return base::Error::New("updater: install: " + std::string(what)); }
base::Error SysFailed(std::string_view what) { return Failed(std::string(what) + ": " + std::strerror(errno)); }

// A rename is durable once the folder that holds it is synced.
base::Status SyncDir(const fs::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return base::Fail(SysFailed("sync " + dir.string()));
  return base::Ok();
}

// Points the link `name` in `root` at `target` in one step: a new link beside it, renamed over it.
base::Status PointLink(const fs::path& root, std::string_view name, const std::string& target) {
  const fs::path fresh = root / ("." + std::string(name) + ".new");
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0) return base::Fail(SysFailed("link " + fresh.string()));
  if (::rename(fresh.c_str(), (root / name).c_str()) != 0) {
    const auto error = SysFailed("rename " + fresh.string());
    ::unlink(fresh.c_str());
    return base::Fail(error);
  }
  return SyncDir(root);
}

bool IsVersionText(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') return false;
  }
  return true;
}

// The entries of the root, read before any is removed.
std::vector<fs::directory_entry> Entries(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  for (const auto& e : fs::directory_iterator(root, ec)) out.push_back(e);
  return out;
}

// What an interrupted install leaves: a staging folder and the links being made.
void RemoveLeftovers(const fs::path& root) {
  std::error_code ec;
  for (const auto& e : Entries(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kStagingPrefix)) fs::remove_all(e.path(), ec);
    if (name == "." + std::string(framework::kCurrentLink) + ".new" ||
        name == "." + std::string(framework::kPreviousLink) + ".new") {
      fs::remove(e.path(), ec);
    }
  }
}

base::Status CheckFolder(const fs::path& folder) {
  for (std::string_view program : kRequiredPrograms) {
    struct stat st{};
    const fs::path p = folder / program;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
      return base::Fail(Failed("the package has no program " + base::Quote(program)));
    }
  }
  return SyncDir(folder);
}

}  // namespace

base::Status InstallAppFolder(const fs::path& app_dir, std::string_view version, std::string_view archive,
                              const InstallStepHook& hook) {
  const auto layout = framework::find_app_layout(app_dir);
  if (!layout) {
    return base::Fail(Failed(app_dir.string() + " is not the current version of an installed application (no " +
                             base::Quote(framework::kCurrentLink) + " link beside it naming it)"));
  }
  if (!IsVersionText(version)) return base::Fail(Failed("unusable version " + base::Quote(version)));
  const std::string name = framework::version_folder_name(version);
  if (name == layout->folder.filename()) return base::Fail(Failed(name + " is the running version"));
  const fs::path& root = layout->root;
  const fs::path staging = root / (std::string(kStagingPrefix) + name), placed = root / name;
  const auto step = [&](InstallStep s) { return hook ? hook(s) : base::Ok(); };
  std::error_code ec;

  RemoveLeftovers(root);
  auto staged = [&]() -> base::Status {
    if (auto ok = UnpackPackage(archive, staging); !ok) return ok;
    if (auto ok = step(InstallStep::Unpacked); !ok) return ok;
    if (auto ok = CheckFolder(staging); !ok) return ok;
    return step(InstallStep::Checked);
  }();
  if (!staged) {
    fs::remove_all(staging, ec);
    return staged;
  }

  // A folder of this name is what an interrupted install or an earlier version left: nothing names it.
  fs::remove_all(placed, ec);
  const fs::path previous = root / framework::kPreviousLink;
  std::optional<std::string> was_previous;
  if (fs::is_symlink(fs::symlink_status(previous, ec))) was_previous = fs::read_symlink(previous, ec).string();
  bool previous_moved = false;
  auto swapped = [&]() -> base::Status {
    if (::rename(staging.c_str(), placed.c_str()) != 0) return base::Fail(SysFailed("rename " + staging.string()));
    if (auto ok = SyncDir(root); !ok) return ok;
    if (auto ok = step(InstallStep::InPlace); !ok) return ok;
    previous_moved = true;
    if (auto ok = PointLink(root, framework::kPreviousLink, layout->folder.filename().string()); !ok) return ok;
    if (auto ok = step(InstallStep::PreviousRecorded); !ok) return ok;
    return PointLink(root, framework::kCurrentLink, name);
  }();
  if (!swapped) {
    // "current" still names the running version; the rest goes back to how it was.
    if (previous_moved && was_previous) (void)PointLink(root, framework::kPreviousLink, *was_previous);
    if (previous_moved && !was_previous) fs::remove(previous, ec);
    fs::remove_all(staging, ec);
    fs::remove_all(placed, ec);
    return swapped;
  }
  return step(InstallStep::Swapped);
}

std::vector<fs::path> ConfirmStart(const fs::path& app_dir) {
  std::vector<fs::path> removed;
  const auto layout = framework::find_app_layout(app_dir);
  if (!layout) return removed;
  std::error_code ec;
  // The link goes first: it never names a folder half removed.
  fs::remove(layout->root / framework::kPreviousLink, ec);
  for (const auto& e : Entries(layout->root)) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory(ec) || e.is_symlink(ec) || e.path() == layout->folder) continue;
    if (!name.starts_with(framework::kVersionPrefix) && !name.starts_with(kStagingPrefix)) continue;
    if (fs::remove_all(e.path(), ec) > 0) removed.push_back(e.path());
  }
  return removed;
}

}  // namespace tolm::desktop::updater

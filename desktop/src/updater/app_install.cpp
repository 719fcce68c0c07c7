#include "desktop/src/updater/app_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "desktop/framework/app_layout.h"
#include "desktop/src/lib/shell_log.h"
#include "desktop/src/platform/unique_fd.h"
#include "desktop/src/updater/install_lock.h"
#include "desktop/src/updater/package_archive.h"

namespace tolm::desktop::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".staging-";
// Longer than any version text; what is longer is not a version record.
constexpr std::streamsize kMaxVersionRecord = 256;

base::Error Failed(std::string_view what) { return base::Error::New("updater: install: " + std::string(what)); }
base::Error SysFailed(std::string_view what) { return Failed(std::string(what) + ": " + std::strerror(errno)); }

// A rename is durable once the folder that holds it is synced.
base::Status SyncDir(const fs::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return base::Fail(SysFailed("sync " + dir.string()));
  return base::Ok();
}

base::Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(SysFailed("rename " + from.string()));
  return base::Ok();
}

std::string NewLinkName(std::string_view name) { return "." + std::string(name) + ".new"; }

// Points the link `name` in `root` at `target` in one step: a new link beside it, renamed over it. On failure the
// link is as it was.
base::Status PointLink(const fs::path& root, std::string_view name, const std::string& target) {
  const fs::path fresh = root / NewLinkName(name);
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0) return base::Fail(SysFailed("link " + fresh.string()));
  if (auto ok = Rename(fresh, root / name); !ok) {
    ::unlink(fresh.c_str());
    return ok;
  }
  return base::Ok();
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
    if (name == NewLinkName(framework::kCurrentLink) || name == NewLinkName(framework::kPreviousLink)) {
      fs::remove(e.path(), ec);
    }
  }
}

bool IsRegular(const fs::path& p, mode_t need = 0) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & need) == need;
}

// The version the folder's record names, without its line break; nothing when there is no such record.
std::optional<std::string> ReadVersionRecord(const fs::path& folder) {
  const fs::path record = folder / kVersionRecord;
  if (!IsRegular(record)) return std::nullopt;
  std::ifstream in(record, std::ios::binary);
  std::string text(kMaxVersionRecord + 1, '\0');
  in.read(text.data(), kMaxVersionRecord + 1);
  if (in.bad() || in.gcount() > kMaxVersionRecord) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The folder holds the programs and is the version the manifest offered: a signed package of another version
// (an older one replayed under a newer manifest) is refused.
base::Status CheckFolder(const fs::path& folder, std::string_view version) {
  for (std::string_view program : kRequiredPrograms) {
    if (!IsRegular(folder / program, S_IXUSR)) {
      return base::Fail(Failed("the package has no program " + base::Quote(program)));
    }
  }
  const auto held = ReadVersionRecord(folder);
  if (!held) return base::Fail(Failed("the package has no version record " + base::Quote(kVersionRecord)));
  if (*held != version) {
    return base::Fail(Failed("the package holds version " + base::Quote(*held) + ", not the " + base::Quote(version) +
                             " that the manifest offers"));
  }
  return SyncDir(folder);
}

base::Status Install(const framework::AppLayout& layout, std::string_view version, std::string_view archive,
                     const InstallStepHook& hook) {
  const std::string name = framework::version_folder_name(version);
  const std::string running = layout.folder.filename().string();
  if (name == running) return base::Fail(Failed(name + " is the running version"));
  const fs::path& root = layout.root;
  const fs::path staging = root / (std::string(kStagingPrefix) + name), placed = root / name;
  const fs::path current = root / framework::kCurrentLink, previous = root / framework::kPreviousLink;
  const auto step = [&](InstallStep s, const auto& op) -> base::Status {
    if (hook) {
      if (auto ok = hook(s); !ok) return ok;
    }
    return op();
  };
  std::error_code ec;

  RemoveLeftovers(root);
  auto staged = step(InstallStep::Unpack, [&] { return UnpackPackage(archive, staging); });
  if (staged) staged = step(InstallStep::Check, [&] { return CheckFolder(staging, version); });
  if (!staged) {
    fs::remove_all(staging, ec);
    return staged;
  }

  // A folder of this name is what an interrupted install or an earlier version left: "current" names the running
  // version (the root is locked), and nothing else names it.
  fs::remove_all(placed, ec);
  std::optional<std::string> was_previous;
  if (fs::is_symlink(fs::symlink_status(previous, ec))) was_previous = fs::read_symlink(previous, ec).string();
  bool previous_moved = false;
  auto swapped = [&]() -> base::Status {
    if (auto ok = step(InstallStep::Place, [&] { return Rename(staging, placed); }); !ok) return ok;
    if (auto ok = step(InstallStep::SyncPlaced, [&] { return SyncDir(root); }); !ok) return ok;
    if (auto ok = step(InstallStep::LinkPrevious,
                       [&] { return PointLink(root, framework::kPreviousLink, running); });
        !ok) {
      return ok;
    }
    previous_moved = true;
    if (auto ok = step(InstallStep::SyncPrevious, [&] { return SyncDir(root); }); !ok) return ok;
    return step(InstallStep::LinkCurrent, [&] { return PointLink(root, framework::kCurrentLink, name); });
  }();
  if (!swapped) {
    // "current" was not renamed, so it names the running version; the rest goes back to how it was.
    if (previous_moved) {
      if (was_previous) {
        (void)PointLink(root, framework::kPreviousLink, *was_previous);
      } else {
        fs::remove(previous, ec);
      }
      (void)SyncDir(root);
    }
    fs::remove_all(staging, ec);
    if (fs::read_symlink(current, ec) != name) fs::remove_all(placed, ec);
    return swapped;
  }
  // The swap is done: the new version starts from now on. A failed sync leaves the rename to the file system's own
  // write-back; undoing it would take away what "current" names.
  if (auto ok = step(InstallStep::SyncCurrent, [&] { return SyncDir(root); }); !ok) {
    log::Target(log::kUpdater)->warn("[updater] {} is the current version, but the sync of the swap failed: {}",
                                     name, ok.error().Text());
  }
  return base::Ok();
}

base::Error NotInstalled(const fs::path& app_dir) {
  return Failed(app_dir.string() + " is not the current version of an installed application (no " +
                base::Quote(framework::kCurrentLink) + " link beside it naming it)");
}

}  // namespace

base::Status InstallAppFolder(const fs::path& app_dir, std::string_view version, std::string_view archive,
                              const InstallStepHook& hook, std::chrono::milliseconds lock_wait) {
  const auto found = framework::find_app_layout(app_dir);
  if (!found) return base::Fail(NotInstalled(app_dir));
  if (!IsVersionText(version)) return base::Fail(Failed("unusable version " + base::Quote(version)));
  auto lock = InstallRootLock::Acquire(found->root, lock_wait);
  if (!lock) return base::Fail(Failed(lock.error().Text()));
  // Read again under the lock: another shell's install may have swapped "current" meanwhile.
  const auto layout = framework::find_app_layout(app_dir);
  if (!layout || layout->root != found->root) return base::Fail(NotInstalled(app_dir));
  return Install(*layout, version, archive, hook);
}

std::vector<fs::path> ConfirmStart(const fs::path& app_dir) {
  std::vector<fs::path> removed;
  const auto found = framework::find_app_layout(app_dir);
  if (!found) return removed;
  auto lock = InstallRootLock::TryAcquire(found->root);
  if (!lock || !*lock) {
    log::Target(log::kUpdater)->info("[updater] the clean-up of old versions waits for a later start: {}",
                                     lock ? "an update is being installed" : lock.error().Text());
    return removed;
  }
  // Under the lock: an install that finished meanwhile has made another version the current one, and this one's
  // good start then removes nothing.
  const auto layout = framework::find_app_layout(app_dir);
  if (!layout || layout->root != found->root) return removed;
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

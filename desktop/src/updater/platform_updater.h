// The platform updater: reads the release manifest from the first endpoint that answers, picks this platform's
// package, downloads it, verifies its minisign signature against the configured key and only then installs it: the
// package is the whole application folder, swapped in for the installed one (app_install.h). Every address must be
// https.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/config/semver.h"
#include "desktop/src/updater/install_lock.h"
#include "desktop/src/updater/minisign.h"

namespace tolm::desktop::updater {

// This build's platform: operating system and architecture, and the kind of package it installs.
inline constexpr std::string_view kPlatformTarget = "linux-x86_64";
inline constexpr std::string_view kInstallerKind = "app";  // the whole application folder (app_install.h)

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release manifests, tried in order
  std::string pubkey;                  // base64 of the minisign public-key file
  config::SemVer current;              // the running version
  std::filesystem::path app_dir;       // the running shell's folder: the installed version that an update replaces
  std::string target = std::string(kPlatformTarget);
  std::string installer_kind = std::string(kInstallerKind);
  // Extra trust anchor (PEM) for a test's loopback host; production leaves it empty and uses the system's.
  std::string extra_ca_pem;
  size_t max_manifest = 1u << 20;
  size_t max_package = 512u << 20;
  std::chrono::seconds timeout{600};
  // How long an install waits for another process's hold on the install root (install_lock.h).
  std::chrono::milliseconds install_lock_wait = kInstallLockWait;
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The release offered by a manifest for `target` (with `kind` preferred), or nothing when the manifest's version is
// not newer than `current`.
base::Result<std::optional<Release>> ParseManifest(std::string_view json, const config::SemVer& current,
                                                   std::string_view target, std::string_view kind);

class PlatformUpdater {
 public:
  // Fails for an endpoint that is not https or a public key that does not parse.
  static base::Result<PlatformUpdater> Build(UpdaterSettings settings);

  // The newer release on offer; nothing for 204 No Content or no newer version.
  base::Result<std::optional<Release>> Check() const;

  // Downloads the package, verifies it, then installs it. Nothing is written unless the signature verified.
  base::Status DownloadAndInstall(const Release& release) const;

 private:
  PlatformUpdater(UpdaterSettings settings, MinisignKey key) : settings_(std::move(settings)), key_(key) {}
  UpdaterSettings settings_;
  MinisignKey key_;
};

}  // namespace tolm::desktop::updater

// The update package's archive: the application folder as a gzip-compressed POSIX ustar archive (what
// `tar --format=ustar -czf pkg.tar.gz -C <folder> .` writes). Read by our own strict reader: fixed 512-byte headers
// with a checksum, regular files, directories and relative links only, nothing written outside the destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tolm::desktop::updater {

struct UnpackLimits {
  uint64_t max_bytes = uint64_t{4} << 30;  // file contents in all, so that a small package cannot fill the disk
  size_t max_entries = 100'000;
};

// Unpacks `archive` into the new directory `dest` (created here; 0755 once complete, 0700 while it is written).
// Refused, with nothing kept that the caller needs: a damaged or truncated stream, a header whose checksum fails,
// an entry with an absolute path, an empty or ".." component, a name met twice, a hard link, a device, a FIFO, an
// extension header, or a link that is absolute, climbs with "..", or is passed through by a later entry. Files keep
// their owner's execute bit (0755 or 0644); set-id bits and owners are not carried over. Every file is synced.
base::Status UnpackPackage(std::string_view archive, const std::filesystem::path& dest, UnpackLimits limits = {});

}  // namespace tolm::desktop::updater

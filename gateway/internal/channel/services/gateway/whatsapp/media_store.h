// The content-addressed media directory beside the gateway's database: received media are kept there, and send
// requests may name files in it. Shared by every channel; it has no lock, since equal content lands at one path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/internal/channel/services/gateway/errors.h"

namespace tolm::gateway::channel::whatsapp {

// A path that does not name a regular file inside the store: the port's own error, so that callers of the port
// recognise it.
inline const base::Error& ErrMediaPathNotAllowed = gateway::ErrMediaPathNotAllowed;

// The largest file read back, and the largest inbound media kept: 64 MiB.
inline constexpr int64_t kMaxMediaBytes = int64_t{64} << 20;

class MediaStore {
 public:
  explicit MediaStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }

  // Stores the bytes under "<hex SHA-256><extension>" and returns that path; content already present is not
  // written again. The file appears whole or not at all: it is written under a temporary name of its own (so saves
  // of equal content at the same moment never share one) and renamed into place. Files are private to the user.
  base::Result<std::string> Save(std::string_view bytes, std::string_view mimeType) const;
  // The path with every symbolic link resolved, when it names an existing regular file inside the store;
  // ErrMediaPathNotAllowed otherwise.
  base::Result<std::string> ResolvePath(std::string_view path) const;
  // The whole file behind ResolvePath, at most kMaxMediaBytes.
  base::Result<std::string> Read(std::string_view path) const;

 private:
  std::string dir_;
};

// The store in "media" beside the database file, created (owner-only) when missing.
base::Result<std::shared_ptr<MediaStore>> NewMediaStore(const core::sqlite::SqliteStore& store);
// The same beside a database file path.
base::Result<std::shared_ptr<MediaStore>> newMediaStoreBeside(std::string_view databasePath);

// The file extension, with its dot, for a MIME type: the preferred table first, then the system's MIME table (first
// extension in sorted order), else ".bin". Parameters, case and surrounding blanks do not matter.
std::string extensionForMime(std::string_view mimeType);

}  // namespace tolm::gateway::channel::whatsapp

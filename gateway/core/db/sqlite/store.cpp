/*
 * Turns a data directory into a ready store: it makes the directory, takes a lock beside the
 * database file, opens and pings the database, then applies the migrations. The lock comes before
 * the open, so that two processes that use it do not migrate the same file at once. A failure
 * after that point closes what was opened and gives the lock back. Once the store object exists,
 * its Close does both.
 */
#include "gateway/core/db/sqlite/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "gateway/core/db/sqlite/data_dir.h"

namespace tolm::gateway::core::sqlite {
namespace {

using base::Error;
using base::Fail;

// Like mkdir -p, but every directory made here is private to the user: it will hold device keys and messages.
// Existing directories keep their mode.
base::Status MakeDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path path(dir);
  std::filesystem::path partial;
  // Goes prefix by prefix: /a/b is tried as /, /a and /a/b.
  for (const auto& part : path) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (std::filesystem::is_directory(partial, ec)) continue;
    // EEXIST may mean that another process just made the directory, or that a plain file has the
    // name; the check below tells them apart.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::New(fmt::format("mkdir {}: {}", partial.string(), std::generic_category().message(errno))));
    }
    if (!std::filesystem::is_directory(partial, ec)) {
      return Fail(Error::New(fmt::format("mkdir {}: not a directory", partial.string())));
    }
  }
  return base::Ok();
}

std::string DBFileName() {
  const char* name = std::getenv("TOLM_DB_FILE_NAME");
  // Set but empty counts as unset.
  if (name == nullptr || *name == '\0') return std::string(kDefaultDBFileName);
  return name;
}

}  // namespace

SqliteStore::SqliteStore(std::shared_ptr<base::sqlite::Database> db, std::string path, ReleaseFunc release)
    : db_(std::move(db)), queries_(gen::New(db_)), path_(std::move(path)), release_(std::move(release)) {}

SqliteStore::~SqliteStore() { (void)Close(); }

base::Status SqliteStore::Close() {
  base::Status closed = db_->Close();
  // Runs after the database is closed, even if that failed. Clearing release_ keeps the
  // destructor's second Close from releasing twice.
  if (release_) {
    release_();
    release_ = nullptr;
  }
  return closed;
}

base::Status SqliteStore::applyMigrations(const base::Context& ctx, const MigrationOptions& options) const {
  return ApplyMigrations(ctx, path_, options);
}

base::Result<std::shared_ptr<SqliteStore>> NewSqliteStore(std::string_view data_dir,
                                                          const MigrationOptions& migrations) {
  auto dir = resolveDataDir(data_dir);
  if (!dir) return Fail(dir.error());
  if (auto st = MakeDataDir(*dir); !st) {
    return Fail(Error::Wrap(fmt::format("sqlite store: mkdir data dir {}", base::Quote(*dir)), st.error()));
  }
  const std::string path = joinPath(*dir, DBFileName());

  // The lock belongs to the database file name, so two names in one directory do not block each
  // other.
  auto release = acquireDataDirLock(path + ".lock");
  if (!release) return Fail(release.error());

  auto db = base::sqlite::Database::Open(path, ConnectionSettings(std::chrono::milliseconds(5000)));
  if (!db) {
    (*release)();
    return Fail(Error::Wrap(fmt::format("sqlite store: open {}", base::Quote(path)), db.error()));
  }
  if (auto st = (*db)->Ping(base::Context::Background()); !st) {
    (void)(*db)->Close();
    (*release)();
    return Fail(Error::Wrap(fmt::format("sqlite store: ping {}", base::Quote(path)), st.error()));
  }

  // From here the store owns handle and lock.
  std::shared_ptr<SqliteStore> store(new SqliteStore(std::move(*db), path, std::move(*release)));
  if (auto st = store->applyMigrations(base::Context::Background(), migrations); !st) {
    (void)store->Close();  // handle first, then the lock
    return Fail(st.error());
  }
  return store;
}

}  // namespace tolm::gateway::core::sqlite

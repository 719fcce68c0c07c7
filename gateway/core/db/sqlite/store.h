// SqliteStore: the gateway's one pooled handle on the SQLite file it shares with the daemon.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite/database.h"
#include "gateway/core/db/sqlite/gen/db.h"
#include "gateway/core/db/sqlite/lock.h"
#include "gateway/core/db/sqlite/migrations.h"

namespace tolm::gateway::core::sqlite {

inline constexpr std::string_view kDefaultDBFileName = "tolm.db";

// Construction takes the data-directory lock, opens and pings the handle and migrates the schema; a store that
// exists is ready for use. Its fields never change after construction, so it is safe to share.
class SqliteStore {
 public:
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // The pooled handle (WAL, busy time-out 5000 ms, BEGIN IMMEDIATE, foreign keys off).
  const std::shared_ptr<base::sqlite::Database>& DB() const { return db_; }
  // The core query set bound to the handle.
  const gen::Queries& Queries() const { return queries_; }
  // The absolute path of the database file.
  const std::string& Path() const { return path_; }
  // Closes the handle (statements under way finish first), then releases the lock; returns the handle's close
  // result. Later calls do nothing.
  base::Status Close();

 private:
  friend base::Result<std::shared_ptr<SqliteStore>> NewSqliteStore(std::string_view, const MigrationOptions&);
  SqliteStore(std::shared_ptr<base::sqlite::Database> db, std::string path, ReleaseFunc release);
  base::Status applyMigrations(const base::Context& ctx, const MigrationOptions& options) const;

  std::shared_ptr<base::sqlite::Database> db_;
  gen::Queries queries_;
  std::string path_;
  ReleaseFunc release_;
};

// Builds the store from the raw TOLM_DATA_DIR value ("" for the default). The database file is TOLM_DB_FILE_NAME
// (read here, default "tolm.db") in that directory, created 0700 when missing; the lock file is its path + ".lock".
// Blocks until the schema is migrated. On failure nothing stays open and no lock of this process remains.
base::Result<std::shared_ptr<SqliteStore>> NewSqliteStore(std::string_view data_dir,
                                                          const MigrationOptions& migrations = {});

}  // namespace tolm::gateway::core::sqlite

// The migration runner: applies the embedded files that the ledger _sqlite_migrations does not record yet.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/embedded_file.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/sqlite/database.h"
#include "gateway/core/db/sqlite/embedded_migrations.h"

namespace tolm::gateway::core::sqlite {

// The option text of the migration handle, as the slow-migration warning reports it.
inline constexpr std::string_view kMigrationBusyTimeout =
    "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(30000)&_txlock=immediate";
inline constexpr std::string_view kStatementBreakpoint = "--> statement-breakpoint";

// The settings of every handle on the shared file: WAL, the given busy time-out, BEGIN IMMEDIATE, foreign-key
// enforcement left off.
base::sqlite::Options ConnectionSettings(std::chrono::milliseconds busy_timeout);

struct MigrationOptions {
  std::span<const base::EmbeddedFile> files = EmbeddedMigrations();
  base::log::Logger logger = base::log::Default();
  std::shared_ptr<const base::Clock> clock = base::Clock::Real();  // measures each file against the 5 s warning
};

// The whole run on the database file at path, through a handle of its own (WAL, busy time-out 30 s, BEGIN
// IMMEDIATE) that is closed on every path. Each file is applied with its ledger row in one transaction, or not at
// all; a file recorded by another process meanwhile is skipped. Stops at the first failing file.
base::Status ApplyMigrations(const base::Context& ctx, const std::string& path, const MigrationOptions& options = {});

// Whether the ledger records name.
base::Result<bool> migrationApplied(const base::Context& ctx, base::sqlite::DBTX& db, std::string_view name);

// One file in one transaction on db.
base::Status applyOne(const base::Context& ctx, base::sqlite::Database& db, const base::EmbeddedFile& file);

// The statements of a migration file: the text split at every breakpoint marker, each piece trimmed, empty ones
// dropped. Comment lines stay with the statement they precede.
std::vector<std::string_view> splitStatements(std::string_view text);

}  // namespace tolm::gateway::core::sqlite

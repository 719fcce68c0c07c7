// Taking a batch of outbox rows under a lease: one write-locking transaction marks the rows with a fresh token and
// reads back exactly those rows, so two claimers (in one process or in two) never take the same row.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/database.h"
#include "base/sqlite/tx.h"
#include "base/sqlite/value.h"
#include "gateway/core/services/outbox/outbox.h"

namespace tolm::gateway::core::outbox {

// Arguments: lane, token. The claimed rows are unprocessed rows of the lane: saying so lets the read walk the lane's
// unprocessed index in creation order, where the token alone would scan the whole outbox (processed rows stay) on
// every claim.
inline constexpr std::string_view kSelectClaimed =
    "SELECT id, name, owner_id, payload, attempts\n"
    "FROM shared_outbox\n"
    "WHERE source = ? AND processed_at IS NULL AND claimed_by = ?\n"
    "ORDER BY created_at";

// Runs `update` with `args` (which stamp rows of lane `source` with `token`), then selects the rows carrying the
// token, oldest first, and commits. Every failure rolls back: "begin claim tx: ...", "claim update: ...", "select claimed rows:
// ...", "scan claimed row: ...", "commit claim tx: ...".
base::Result<std::vector<outboxRow>> claimRows(base::sqlite::Database& db, const base::Context& ctx,
                                               std::string_view update, std::span<const base::sqlite::Value> args,
                                               std::string_view source, std::string_view token);

// The same update and select inside `tx`, which the caller commits or rolls back: "claim update: ...", "select
// claimed rows: ...", "scan claimed row: ...".
base::Result<std::vector<outboxRow>> claimRowsIn(base::sqlite::Tx& tx, const base::Context& ctx,
                                                 std::string_view update, std::span<const base::sqlite::Value> args,
                                                 std::string_view source, std::string_view token);

}  // namespace tolm::gateway::core::outbox

/*
 * Claims outbox rows in two steps, an update that stamps them with a token and a select that reads
 * that token back. claimRows wraps both steps of claimRowsIn in a transaction of its own, while
 * claimRowsIn leaves commit and rollback to its caller. The token passed must be the one inside
 * `args`, or the select does not find the stamped rows.
 */
#include "gateway/core/services/outbox/claim.h"

#include "base/sqlite/tx.h"

namespace tolm::gateway::core::outbox {

base::Result<std::vector<outboxRow>> claimRows(base::sqlite::Database& db, const base::Context& ctx,
                                               std::string_view update, std::span<const base::sqlite::Value> args,
                                               std::string_view source, std::string_view token) {
  auto tx = db.Begin(ctx);  // the store begins IMMEDIATE: the write lock is held from here
  if (!tx) return base::Fail(base::Error::Wrap("begin claim tx", tx.error()));
  // Rolls back on every way out before the commit has succeeded, a failed commit included, so no
  // row stays leased to a claimer that got an error.
  struct RollbackGuard {
    base::sqlite::Tx& tx;
    bool committed = false;
    ~RollbackGuard() {
      if (!committed) (void)tx.Rollback();
    }
  } guard{**tx};

  auto rows = claimRowsIn(**tx, ctx, update, args, source, token);
  if (!rows) return rows;
  if (auto c = (*tx)->Commit(); !c) return base::Fail(base::Error::Wrap("commit claim tx", c.error()));
  guard.committed = true;
  return rows;
}

base::Result<std::vector<outboxRow>> claimRowsIn(base::sqlite::Tx& tx, const base::Context& ctx,
                                                 std::string_view update, std::span<const base::sqlite::Value> args,
                                                 std::string_view source, std::string_view token) {
  if (auto r = tx.ExecArgs(ctx, update, args); !r) return base::Fail(base::Error::Wrap("claim update", r.error()));
  auto result = tx.Query(ctx, kSelectClaimed, source, token);
  if (!result) return base::Fail(base::Error::Wrap("select claimed rows", result.error()));
  std::vector<outboxRow> rows;
  rows.reserve(result->size());
  for (const auto& r : *result) {
    auto id = r.GetText(0);
    auto name = r.GetText(1);
    auto owner = r.GetNullText(2);
    auto payload = r.GetText(3);
    auto attempts = r.GetInt64(4);
    // Picks the first column that failed to read. One bad row fails the whole claim, and the
    // values are dereferenced only after this check.
    for (const base::Error* e : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                                 owner ? nullptr : &owner.error(), payload ? nullptr : &payload.error(),
                                 attempts ? nullptr : &attempts.error()}) {
      if (e != nullptr) return base::Fail(base::Error::Wrap("scan claimed row", *e));
    }
    // A NULL owner becomes the empty string.
    rows.push_back({.id = std::move(*id), .name = std::move(*name), .ownerID = owner->value_or(""),
                    .payload = std::move(*payload), .attempts = *attempts});
  }
  return rows;
}

}  // namespace tolm::gateway::core::outbox

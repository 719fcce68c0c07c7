// The core query set over the two shared event tables, bound to a handle or a transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/dbtx.h"
#include "base/sqlite/tx.h"

namespace tolm::gateway::core::sqlite::gen {

// Met by the pooled handle and by a transaction.
using DBTX = base::sqlite::DBTX;

struct InsertEventParams {
  std::string ID;
  std::string Name;
  std::optional<std::string> EntityID;
  std::optional<std::string> OwnerID;
  std::string Payload;
  std::string Source;
  int64_t OccurredAt = 0;
};

struct InsertOutboxRowParams {
  std::string ID;
  std::string Name;
  std::optional<std::string> EntityID;
  std::optional<std::string> OwnerID;
  std::string Payload;
  std::string Source;
  int64_t CreatedAt = 0;
};

struct ListUnprocessedParams {
  std::string Source;
  int64_t Lim = 0;
};

struct MarkProcessedParams {
  std::optional<int64_t> ProcessedAt;
  std::string ID;
};

struct OutboxRow {
  std::string ID;
  std::string Name;
  std::optional<std::string> EntityID;
  std::optional<std::string> OwnerID;
  std::string Payload;
  std::string Source;
  std::optional<int64_t> ProcessedAt;
  int64_t Attempts = 0;
  std::optional<std::string> LastError;
  int64_t CreatedAt = 0;
};
using GetOutboxRowRow = OutboxRow;
using ListUnprocessedRow = OutboxRow;

// The query texts, each starting with its "-- name: <Name> <kind>" line.
extern const std::string_view kInsertEvent;
extern const std::string_view kGetOutboxRow;
extern const std::string_view kInsertOutboxRow;
extern const std::string_view kListUnprocessed;
extern const std::string_view kMarkProcessed;

// A value: cheap to copy, shares the handle it is bound to.
class Queries {
 public:
  explicit Queries(std::shared_ptr<DBTX> db) : db_(std::move(db)) {}

  // A new set bound to tx; this one is unchanged.
  Queries WithTx(std::shared_ptr<base::sqlite::Tx> tx) const { return Queries(std::move(tx)); }

  base::Status InsertEvent(const base::Context& ctx, const InsertEventParams& arg) const;
  // base::sqlite::kNoRows when no row has this id.
  base::Result<GetOutboxRowRow> GetOutboxRow(const base::Context& ctx, std::string_view id) const;
  base::Status InsertOutboxRow(const base::Context& ctx, const InsertOutboxRowParams& arg) const;
  base::Result<std::vector<ListUnprocessedRow>> ListUnprocessed(const base::Context& ctx,
                                                                const ListUnprocessedParams& arg) const;
  base::Status MarkProcessed(const base::Context& ctx, const MarkProcessedParams& arg) const;

 private:
  std::shared_ptr<DBTX> db_;
};

inline Queries New(std::shared_ptr<DBTX> db) { return Queries(std::move(db)); }

}  // namespace tolm::gateway::core::sqlite::gen

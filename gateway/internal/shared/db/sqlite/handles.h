// Where a repository's statements run: the unit of work's transaction when the context carries one, otherwise the
// pooled handle, each statement then in its own implicit transaction.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/database.h"
#include "base/sqlite/dbtx.h"
#include "base/sqlite/tx.h"

namespace tolm::gateway::shared::sqlite {

class Handles {
 public:
  virtual ~Handles() = default;
  // The handle for ctx; valid as long as ctx is.
  virtual base::sqlite::DBTX& For(const base::Context& ctx) = 0;
  // fn on the context's transaction when it carries one (nothing is committed here); otherwise in a new
  // transaction that commits when fn succeeds and rolls back when it fails. A failure to begin or commit carries
  // base::sqlite::TxFailure on the returned error.
  virtual base::Status InTx(const base::Context& ctx, const std::function<base::Status(const base::Context&)>& fn) = 0;
};

class PoolHandles final : public Handles {
 public:
  explicit PoolHandles(std::shared_ptr<base::sqlite::Database> db) : db_(std::move(db)) {}

  base::sqlite::DBTX& For(const base::Context& ctx) override { return db_->ForContext(ctx); }
  base::Status InTx(const base::Context& ctx, const std::function<base::Status(const base::Context&)>& fn) override {
    return base::sqlite::RunInTx(*db_, ctx, fn);
  }

 private:
  std::shared_ptr<base::sqlite::Database> db_;
};

}  // namespace tolm::gateway::shared::sqlite

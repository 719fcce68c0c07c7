// Running several repository calls as one SQLite transaction, without passing the transaction around.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/tx.h"

namespace tolm::gateway::core::unitofwork {

using Work = std::function<base::Status(const base::Context&)>;

class UnitOfWork {
 public:
  virtual ~UnitOfWork() = default;
  // Runs fn inside one transaction carried by the context fn receives; a call inside another joins it.
  virtual base::Status Execute(const base::Context& ctx, const Work& fn) = 0;
};

// Told after a commit that rows may be waiting in an outbox lane (source names the lane; "" for the domain lane).
// The outbox's polling wake-up implements it; a nudge must never block.
class CommitNotifier {
 public:
  virtual ~CommitNotifier() = default;
  virtual base::Status Notify(const base::Context& ctx, std::string_view source) = 0;
};

// The transaction that an Execute on db stored in ctx, or null. Repositories use it, or simply
// db.ForContext(ctx), to write inside the caller's unit of work.
using base::sqlite::TxFromContext;

}  // namespace tolm::gateway::core::unitofwork

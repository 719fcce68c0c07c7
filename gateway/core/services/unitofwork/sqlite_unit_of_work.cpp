#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"

#include "base/sqlite/errors.h"

namespace tolm::gateway::core::unitofwork {

SqliteUnitOfWork::SqliteUnitOfWork(std::shared_ptr<base::sqlite::Database> db, std::shared_ptr<CommitNotifier> notify)
    : db_(std::move(db)), notify_(std::move(notify)) {}

base::Status SqliteUnitOfWork::Execute(const base::Context& ctx, const Work& fn) {
  // The outermost call owns the transaction and decides its fate.
  if (TxFromContext(ctx, *db_)) return fn(ctx);

  base::Status done = base::sqlite::RunInTx(*db_, ctx, fn);
  if (!done) {
    // RunInTx marks its own begin and commit failures; any other error is fn's and goes back as it is.
    const auto* failure = done.error().Payload<base::sqlite::TxFailure>();
    if (failure == nullptr) return done;
    const base::Error& cause = done.error().Cause() != nullptr ? *done.error().Cause() : done.error();
    const char* prefix =
        failure->phase == base::sqlite::TxPhase::kBegin ? "sqlite unit of work: begin" : "sqlite unit of work: commit";
    return base::Fail(base::Error::Wrap(prefix, cause));
  }
  if (notify_) (void)notify_->Notify(ctx, "");  // the commit has happened whatever the nudge says
  return base::Ok();
}

std::shared_ptr<SqliteUnitOfWork> NewSqliteUnitOfWork(std::shared_ptr<base::sqlite::Database> db,
                                                      std::shared_ptr<CommitNotifier> notify) {
  return std::make_shared<SqliteUnitOfWork>(std::move(db), std::move(notify));
}

}  // namespace tolm::gateway::core::unitofwork

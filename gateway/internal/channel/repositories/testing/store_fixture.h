// Test support: a migrated gateway database in a temporary directory, a handle source that counts the statements it
// runs, and a domain event store that records what it was given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/errors.h"
#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/internal/channel/repositories/domain_events.h"
#include "gateway/internal/shared/db/sqlite/handles.h"
#include "testkit/scoped_env.h"

namespace tolm::gateway::channel::repositories::testing {

// Forwards every statement to the handle the wrapped source picks for the context, and remembers its text.
class CountingHandles final : public shared::sqlite::Handles {
 public:
  // db_ only stores the reference to this half-built object here; nothing is called through it
  // until a statement runs.
  explicit CountingHandles(std::shared_ptr<shared::sqlite::Handles> inner)
      : inner_(std::move(inner)), db_(*this) {}

  // The context is ignored because the choice of handle waits for the statement: DoQuery and
  // DoExec ask inner_ with the context they are given, so one DBTX serves work inside and outside
  // a transaction.
  base::sqlite::DBTX& For(const base::Context&) override { return db_; }
  base::Status InTx(const base::Context& ctx,
                    const std::function<base::Status(const base::Context&)>& fn) override {
    return inner_->InTx(ctx, fn);
  }

  // How many statements began with the text (after the leading comment line, when there is one).
  int Count(std::string_view prefix) const {
    // A case-sensitive prefix match: after "INSERT INTO a" and "SELECT 1", Count("INSERT") is 1
    // and Count("insert") is 0. An empty prefix matches every statement.
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : statements_) n += s.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // How many of them ran inside a transaction the context carried.
  int CountInTx(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (size_t i = 0; i < statements_.size(); ++i) n += statements_[i].starts_with(prefix) && inTx_[i] ? 1 : 0;
    return n;
  }
  int Total() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(statements_.size());
  }
  void Reset() {
    std::lock_guard lock(mu_);
    // Both vectors are cleared under one lock, because CountInTx pairs them by index.
    statements_.clear();
    inTx_.clear();
  }

 private:
  class Counting final : public base::sqlite::DBTX {
   public:
    explicit Counting(CountingHandles& owner) : owner_(owner) {}

   protected:
    base::Result<base::sqlite::Rows> DoQuery(const base::Context& ctx, std::string_view sql,
                                             std::span<const base::sqlite::Value> args, size_t max_rows) override {
      auto& db = owner_.inner_->For(ctx);
      // Recorded before it runs, so a statement that fails is counted too.
      owner_.record(sql, db);
      // A limit of exactly 1 goes on as a single-row query; for other values the plain query call
      // is used, without the limit.
      if (max_rows != 1) return db.QueryArgs(ctx, sql, args);
      auto row = db.QueryRowArgs(ctx, sql, args);
      if (!row) {
        // To a caller of DoQuery, finding no row is an empty result and not a failure, so kNoRows
        // is turned back into one. Other errors pass through.
        if (row.error().Is(base::sqlite::kNoRows)) return base::sqlite::Rows();
        return base::Fail(row.error());
      }
      auto columns = std::make_shared<const std::vector<std::string>>(row->Columns());
      return base::sqlite::Rows(std::move(columns), {*row});
    }
    base::Result<base::sqlite::ExecResult> DoExec(const base::Context& ctx, std::string_view sql,
                                                  std::span<const base::sqlite::Value> args) override {
      auto& db = owner_.inner_->For(ctx);
      owner_.record(sql, db);
      return db.ExecArgs(ctx, sql, args);
    }

   private:
    CountingHandles& owner_;
  };

  void record(std::string_view sql, base::sqlite::DBTX& db) {
    // Drops one leading comment line: in "-- list\nSELECT 1" the newline is at 7, so 8 characters
    // go and "SELECT 1" is kept. Without a newline, npos + 1 wraps to 0 and the text stays whole.
    if (sql.starts_with("-- ")) sql.remove_prefix(std::min(sql.size(), sql.find('\n') + 1));
    std::lock_guard lock(mu_);
    statements_.emplace_back(sql);
    // The flag comes from the type of the handle inner_ picked: a Tx means the statement ran in a
    // transaction.
    inTx_.push_back(dynamic_cast<base::sqlite::Tx*>(&db) != nullptr);
  }

  std::shared_ptr<shared::sqlite::Handles> inner_;
  Counting db_;
  mutable std::mutex mu_;
  std::vector<std::string> statements_;
  std::vector<bool> inTx_;
};

class RecordingEvents final : public DomainEventRepository {
 public:
  base::Status Save(const base::Context& ctx, const core::repositories::DomainEventPtr& event) override {
    // Takes no lock itself, since SaveAll locks mu_ and a std::mutex must not be locked twice by
    // one thread.
    return SaveAll(ctx, {event});
  }
  base::Status SaveAll(const base::Context&, const DomainEvents& events) override {
    std::lock_guard lock(mu_);
    // A refused call leaves no trace in names_ or calls_. An accepted empty list still adds one to
    // calls_.
    if (fail_) return base::Fail(*fail_);
    for (const auto& e : events) names_.push_back(e->GetEventName());
    calls_ += 1;
    return base::Ok();
  }
  void FailWith(base::Error e) {
    std::lock_guard lock(mu_);
    // Stays in force for every later save; no method here clears it.
    fail_ = std::move(e);
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  int calls_ = 0;
  std::optional<base::Error> fail_;
};

// A freshly migrated database file of its own.
class TestStore {
 public:
  // dir_ and fileName_ are set up before this body runs. When it throws, ~TestStore is not called,
  // but those two members are still destroyed.
  TestStore() {
    core::sqlite::MigrationOptions quiet;
    quiet.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
    auto s = core::sqlite::NewSqliteStore(dir_.File("data"), quiet);
    if (!s) throw std::runtime_error("test store: " + s.error().Text());
    store = *s;
    pool = std::make_shared<shared::sqlite::PoolHandles>(store->DB());
    counting = std::make_shared<CountingHandles>(pool);
  }
  // Runs before any member is destroyed, so the store is closed while dir_ still exists. Anyone
  // still sharing the store pointer is left with a closed one.
  ~TestStore() { (void)store->Close(); }

  base::sqlite::Database& db() const { return *store->DB(); }

 private:
  base::sqlite::testing::TempDir dir_;
  testkit::ScopedEnv fileName_{"TOLM_DB_FILE_NAME", nullptr};

 public:
  // pool and counting lead to the same database, but statements sent through pool directly are not
  // counted.
  std::shared_ptr<core::sqlite::SqliteStore> store;
  std::shared_ptr<shared::sqlite::PoolHandles> pool;
  std::shared_ptr<CountingHandles> counting;
};

}  // namespace tolm::gateway::channel::repositories::testing

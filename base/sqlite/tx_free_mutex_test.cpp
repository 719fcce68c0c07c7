#include "base/sqlite/tx_free_mutex.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"

namespace base::sqlite {
namespace {

// Test programs make a programming error fatal: each broken rule ends a child process with its report.
class TxFreeMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  std::shared_ptr<Database> Open() {
    auto db = Database::Open(dir_.File("held.db"), {.journal_mode = "WAL", .begin_mode = BeginMode::kImmediate});
    if (!db) throw std::runtime_error(db.error().Text());
    (void)(*db)->Exec(Context::Background(), "CREATE TABLE IF NOT EXISTS t (v INTEGER)");
    return *db;
  }

  testing::TempDir dir_;
  const Context ctx_ = Context::Background();
  TxFreeMutex mu_{"test lock"};
  TxFreeSharedMutex shared_{"test shared lock"};
};

TEST_F(TxFreeMutexTest, TakingTheLockInsideATransactionEndsTheTestNamingBoth) {
  auto db = Open();
  EXPECT_DEATH(
      {
        auto tx = db->Begin(ctx_);
        std::lock_guard lock(mu_);
      },
      "lock \"test lock\" taken while holding a database transaction begun in "
      ".*TestBody \\(tx_free_mutex_test.cpp:[0-9]+\\)");
  EXPECT_DEATH(
      {
        auto tx = db->Begin(ctx_);
        std::shared_lock lock(shared_);
      },
      "lock \"test shared lock\" taken while holding a database transaction");
  EXPECT_DEATH(
      {
        (void)RunInTx(*db, ctx_, [&](const Context&) -> Status {
          std::unique_lock lock(shared_);
          return Ok();
        });
      },
      "lock \"test shared lock\" taken while holding a database transaction begun in .*TestBody");
}

TEST_F(TxFreeMutexTest, WaitingForTheDatabaseWhileHoldingTheLockEndsTheTestNamingIt) {
  auto db = Open();
  EXPECT_DEATH(
      {
        std::lock_guard lock(mu_);
        auto tx = db->Begin(ctx_);
      },
      "a transaction begun while holding lock \"test lock\"");
  EXPECT_DEATH(
      {
        std::shared_lock lock(shared_);
        (void)db->Exec(ctx_, "INSERT INTO t (v) VALUES (1)");
      },
      "a write while holding lock \"test shared lock\"");
}

// What is allowed: the lock before or after a transaction, a transaction of another thread, reads under the lock.
TEST_F(TxFreeMutexTest, TheLockOutsideTransactionsAndReadsUnderItPass) {
  auto db = Open();
  for (int end = 0; end < 2; ++end) {
    auto tx = db->Begin(ctx_).value();
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t (v) VALUES (2)"));
    ASSERT_TRUE(end == 0 ? tx->Commit() : tx->Rollback());
    std::lock_guard lock(mu_);
    std::shared_lock shared(shared_);
    EXPECT_TRUE(db->QueryRow(ctx_, "SELECT count(*) FROM t"));
  }
  {
    // Ended under a statement (SQLite rolled it back): it no longer counts either.
    auto tx = db->Begin(ctx_).value();
    ASSERT_TRUE(tx->Exec(ctx_, "ROLLBACK"));
    std::lock_guard lock(mu_);
  }
  {
    std::lock_guard lock(mu_);
    ASSERT_TRUE(mu_.name() == std::string("test lock"));
  }
  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO t (v) VALUES (3)"));  // released: writes pass again

  // Begun on this thread, committed on another: this thread holds nothing afterwards.
  auto tx = db->Begin(ctx_).value();
  std::thread([&] {
    std::lock_guard lock(mu_);  // this thread holds no transaction
    ASSERT_TRUE(tx->Commit());
  }).join();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(db->QueryRow(ctx_, "SELECT count(*) FROM t"));
}

}  // namespace
}  // namespace base::sqlite

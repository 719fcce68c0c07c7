// Statements kept per connection: reused, released at once, refreshed by schema changes, bounded in number.
#include "base/sqlite/connection.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"

namespace base::sqlite {
namespace {

using namespace std::chrono_literals;

// Exercises the statements a Connection keeps between calls, with two connections open on one WAL
// file. The first connection runs the queries whose statements are kept; the second writes,
// checkpoints or alters the table, which shows whether the first still holds a snapshot or an
// outdated schema. Failure to open throws, so no test goes on with a null connection.
std::unique_ptr<Connection> MustConnect(const std::string& path) {
  auto conn = Connection::Open(path, Options{.journal_mode = "WAL", .busy_timeout = 5000ms});
  if (!conn) throw std::runtime_error(conn.error().Text());
  return std::move(*conn);
}

class SqliteConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = MustConnect(dir_.File("kept.db"));
    b_ = MustConnect(dir_.File("kept.db"));
    ASSERT_TRUE(a_->Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  }
  // Declared before the connections, so it is destroyed after them and they close while the
  // directory still exists.
  testing::TempDir dir_;
  Context bg_ = Context::Background();
  std::unique_ptr<Connection> a_, b_;
};

TEST_F(SqliteConnectionTest, AStatementReadInPartHoldsNoSnapshotAfterwards) {
  for (int round = 0; round < 2; ++round) {  // the second round reuses the kept statement
    // The limit of one row stops the read with rows left over, so the statement has not run to its
    // end by itself.
    auto first = a_->Query(bg_, "SELECT x FROM t ORDER BY x", {}, 1);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(*(*first)[0].GetInt64(0), 1);
    // Adds 10, then 11: both sort after 1, so the first row is the same in each round.
    ASSERT_TRUE(b_->Exec(bg_, "INSERT INTO t VALUES (?)", std::array<Value, 1>{Value(int64_t{10 + round})}));
    // A reader still inside its snapshot would keep the log from being truncated: busy would be 1.
    auto checkpoint = b_->Query(bg_, "PRAGMA wal_checkpoint(TRUNCATE)", {}, 1);
    ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().Text();
    EXPECT_EQ(*(*checkpoint)[0].GetInt64(0), 0) << "round " << round;
  }
  EXPECT_EQ(a_->KeptStatements(), 2u);  // the table script is not kept; the SELECT and the PRAGMA journal_mode are
}

TEST_F(SqliteConnectionTest, AKeptStatementFollowsASchemaChange) {
  auto before = a_->Query(bg_, "SELECT * FROM t ORDER BY x", {}, 10);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Columns(), (std::vector<std::string>{"x"}));
  // Made through b_, so a_ learns of it only from the file when its kept statement runs again.
  ASSERT_TRUE(b_->Exec("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'new'"));
  auto after = a_->Query(bg_, "SELECT * FROM t ORDER BY x", {}, 10);
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(after->Columns(), (std::vector<std::string>{"x", "y"}));
  // The row with x = 1 predates the column, so its y comes from the default.
  EXPECT_EQ(*(*after)[0].GetText(1), "new");
}

TEST_F(SqliteConnectionTest, KeepsABoundedNumberOfStatementsAndRejectsWhatItAlwaysRejected) {
  // A hundred different texts, so none reuses another's statement; a much larger kKeptStatements
  // would need more rounds to be reached.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(a_->Query(bg_, "SELECT " + std::to_string(i), {}, 1));
  EXPECT_EQ(a_->KeptStatements(), Connection::kKeptStatements);
  struct Case {
    std::string sql;
    std::string error;
  };
  for (const Case& c : {Case{"SELECT 1; SELECT 2", "sql: query holds more than one statement"},
                        Case{"  -- nothing", "sql: empty query"},
                        Case{"SELECT x FROM t WHERE x = ?", "sql: expected 1 arguments, got 0"}}) {
    auto rows = a_->Query(bg_, c.sql, {}, 10);
    ASSERT_FALSE(rows.has_value()) << c.sql;
    EXPECT_EQ(rows.error().Text(), c.error);
  }
  // This message comes from SQLite itself, so only part of it is matched.
  auto bad = a_->Query(bg_, "SELECT nope FROM t", {}, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("no such column"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace base::sqlite

// Test fixture: a real SQLite file with the gateway's connection settings, a statement counter on SQLite's trace
// hook, a logger that keeps its lines, and an upgraded container.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "pellix/store/sqlstore/container.h"
#include "pellix/util/log/logger.h"
#include "testkit/pellix/placeholder_account.h"

namespace pellix::sqlstore::testing {

// Sink for one test: Write is const, so the mutex and the list are mutable, and the lock lets
// several threads log at once.
class CaptureLogger final : public log::Logger {
 public:
  struct Line {
    log::Level level;
    std::string message;
  };
  // Lines sent to a sub-logger are dropped; only those written to this object itself reach
  // Lines().
  log::LoggerPtr Sub(std::string_view) const override { return log::Noop(); }
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level level, std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message)});
  }
  // Returns a copy made under the lock, so a test can walk it while logging goes on.
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

// Counts the statements that start, optionally only those containing a piece of text.
class StatementCounter {
 public:
  void Record(std::string_view sql) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(sql);
  }
  // The default empty text is found at position 0 of any string, so Count() counts all statements.
  // A statement counts once even if the text occurs in it twice.
  int Count(std::string_view containing = {}) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.find(containing) != std::string::npos ? 1 : 0;
    return n;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

inline base::sqlite::Options StoreOptions(StatementCounter* counter, bool foreign_keys = true) {
  base::sqlite::Options options{.journal_mode = "WAL",
                                .busy_timeout = std::chrono::milliseconds(5000),
                                .foreign_keys = foreign_keys,
                                .begin_mode = base::sqlite::BeginMode::kImmediate};
  // The hook keeps the bare pointer, so the counter must outlive the database opened with these
  // options.
  if (counter) options.trace = [counter](std::string_view sql) { counter->Record(sql); };
  return options;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = base::sqlite::Database::Open(dir_.File("store.db"), StoreOptions(&statements_));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
    auto container = Container::NewWithDB(db_, "sqlite3", logger_);
    ASSERT_TRUE(container.has_value());
    container_ = *container;
    auto upgraded = container_->Upgrade(ctx_);
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().Text();
    // Drops the statements run by opening and upgrading, so a test's counts start at zero.
    statements_.Reset();
  }

  // A saved device with this phone-number user and device number.
  std::shared_ptr<store::Device> SavedDevice(const std::string& user, uint16_t device = 0) {
    auto d = container_->NewDevice();
    auto account = testkit::PlaceholderAccount();
    d->UpdateIdentity([&](store::DeviceIdentity& identity) {
      identity.ID = types::JID{user, 0, device, 0, std::string(types::DefaultUserServer)};
      identity.Account = account;
    });
    auto saved = d->Save(ctx_);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value;
    // the device is returned even when the save failed.
    EXPECT_TRUE(saved.has_value()) << saved.error().Text();
    return d;
  }

  int64_t CountRows(const std::string& sql) {
    auto row = db_->QueryRow(ctx_, sql);
    EXPECT_TRUE(row.has_value()) << sql;
    // A failed query gives -1, which no real row count can equal.
    return row ? *row->GetInt64(0) : -1;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the container and database
  // before the counter and the directory they use.
  base::sqlite::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  StatementCounter statements_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<base::sqlite::Database> db_;
  std::shared_ptr<Container> container_;
};

}  // namespace pellix::sqlstore::testing

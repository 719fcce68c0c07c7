/*
 * Runs the migration runner on real database files in a temporary directory. Options turns name
 * and text pairs into a file set backed by the fixture, ApplyMigrations works through its own
 * handle, and Ledger and TableExists then open the file afresh, so they see what was committed.
 * Log records go to a capture sink, and a stepping clock replaces real waiting in the
 * slow-migration test. The last test applies the embedded set itself.
 */
#include "gateway/core/db/sqlite/migrations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"

namespace tolm::gateway::core::sqlite {
namespace {

using base::EmbeddedFile;
using base::sqlite::testing::TempDir;

// Every monotonic reading is `step` later than the one before: each file then seems to take exactly `step`.
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(base::Duration step) : step_(step) {}
  base::Time Now() const override { return base::Time::Now(); }
  std::chrono::steady_clock::time_point Steady() const override {
    // With a step of 5001 ms the first two readings are 5001 and 10002 ms, which differ by one
    // step. The counter is mutable because Steady is const.
    return std::chrono::steady_clock::time_point(step_ * ++calls_);
  }

 private:
  base::Duration step_;
  mutable std::atomic<int> calls_{0};
};

class MigrationsTest : public ::testing::Test {
 protected:
  // The file set owns its texts here; EmbeddedFile only views them.
  MigrationOptions Options(std::vector<std::pair<std::string, std::string>> files) {
    // A second call replaces these texts and the views on them, so options from an earlier call
    // must not be used afterwards.
    owned_ = std::move(files);
    files_.clear();
    // The views are made only once the strings are in their final place; moving a string later
    // could leave its view dangling.
    for (const auto& [name, content] : owned_) files_.push_back({name, content});
    MigrationOptions o;
    // A span over files_, not a copy: the vector must stay unchanged while the options are in use.
    o.files = files_;
    o.logger = base::log::Logger(sink_);
    return o;
  }
  std::shared_ptr<base::sqlite::Database> Open() { return base::sqlite::Database::Open(path_).value(); }
  std::vector<std::string> Ledger() {
    std::vector<std::string> names;
    auto rows = Open()->Query({}, "SELECT name FROM _sqlite_migrations ORDER BY name").value();
    for (const auto& row : rows) {
      names.push_back(row.GetText(0).value());
    }
    return names;
  }
  bool TableExists(const std::string& name) {
    // A query that fails for another reason also reads as false.
    return Open()->QueryRow({}, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name).has_value();
  }

  TempDir dir_;
  std::string path_ = dir_.File("tolm.db");
  std::shared_ptr<base::log::CaptureSink> sink_ = std::make_shared<base::log::CaptureSink>();
  std::vector<std::pair<std::string, std::string>> owned_;
  std::vector<EmbeddedFile> files_;
};

TEST_F(MigrationsTest, SplitsAtEveryMarkerAndKeepsComments) {
  // Covers a marker right after a statement, one on its own line, two in a row with nothing
  // between them, and a lookalike that must stay in the text.
  const std::string text =
      "-- header comment\nCREATE TABLE a (x);--> statement-breakpoint\n"
      "CREATE TABLE b (x);\n--> statement-breakpoint\n"
      "--> statement-breakpoint\n"
      "-->not a marker\nCREATE TABLE c (x);\n  \n";
  auto got = splitStatements(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "-- header comment\nCREATE TABLE a (x);");
  EXPECT_EQ(got[1], "CREATE TABLE b (x);");
  EXPECT_EQ(got[2], "-->not a marker\nCREATE TABLE c (x);");
  EXPECT_TRUE(splitStatements(" \n--> statement-breakpoint\n").empty());
}

TEST_F(MigrationsTest, AppliesFilesInByteOrderIgnoringOtherNames) {
  // 0001_b.sql is listed first but reads table a, which 0000_a.sql creates, so the run succeeds
  // only if files are sorted by name. The last two would fail as SQL if they were run; the suffix
  // test is case-sensitive.
  auto opts = Options({
      {"0001_b.sql", "CREATE TABLE b (x);--> statement-breakpoint\nINSERT INTO b SELECT count(*) FROM a;"},
      {"0000_a.sql", "CREATE TABLE a (x);"},
      {"README.md", "not SQL"},
      {"0002_c.SQL", "this is not run"},
  });
  ASSERT_TRUE(ApplyMigrations({}, path_, opts));
  EXPECT_EQ(Ledger(), (std::vector<std::string>{"0000_a.sql", "0001_b.sql"}));
  EXPECT_TRUE(TableExists("b"));

  // Recorded files are not run again, unknown ledger rows are ignored, nothing is logged.
  ASSERT_TRUE(Open()->Exec({}, "INSERT INTO _sqlite_migrations VALUES ('9999_newer_daemon.sql', 1)"));
  ASSERT_TRUE(ApplyMigrations({}, path_, opts));
  // Two applied files plus the row inserted by hand.
  EXPECT_EQ(Ledger().size(), 3u);
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(MigrationsTest, FailingFileRollsBackWholeWithItsStatementInTheError) {
  const std::string long_statement =
      "INSERT INTO missing_table (a_rather_long_column_name, another_long_column_name) VALUES (1, 2)";
  // The bad file first creates a table that succeeds, so the checks below can show that the
  // rollback covers earlier statements of the same file.
  auto opts = Options({
      {"0000_ok.sql", "CREATE TABLE ok (x);"},
      {"0001_bad.sql", "CREATE TABLE half (x);\n--> statement-breakpoint\n" + long_statement + ";"},
      {"0002_later.sql", "CREATE TABLE later (x);"},
  });
  auto st = ApplyMigrations({}, path_, opts);
  ASSERT_FALSE(st.has_value());
  // The quoted statement is cut after 60 characters, which falls inside
  // "another_long_column_name".
  EXPECT_EQ(st.error().Text(),
            "sqlite store: apply migration \"0001_bad.sql\" statement "
            "\"INSERT INTO missing_table (a_rather_long_column_name, anothe\": no such table: missing_table");
  EXPECT_EQ(Ledger(), std::vector<std::string>{"0000_ok.sql"});
  EXPECT_TRUE(TableExists("ok"));
  EXPECT_FALSE(TableExists("half"));
  // The run stops at the failing file, so the one after it is never tried.
  EXPECT_FALSE(TableExists("later"));

  // The next run starts again from the failing file.
  opts = Options({owned_[0], {"0001_bad.sql", "CREATE TABLE half (x);"}, owned_[2]});
  // This passes only if the first run left no table half behind, as the new text creates it again.
  // 0000_ok.sql is already recorded and is skipped.
  ASSERT_TRUE(ApplyMigrations({}, path_, opts));
  EXPECT_EQ(Ledger().size(), 3u);
}

TEST_F(MigrationsTest, NameRecordedMeanwhileIsNotExecuted) {
  auto opts = Options({{"0000_a.sql", "CREATE TABLE a (x);"}});
  ASSERT_TRUE(ApplyMigrations({}, path_, opts));  // creates the ledger
  auto db = Open();
  // Plays the part of another process that applied the file after this one had looked at the
  // ledger.
  ASSERT_TRUE(db->Exec({}, "INSERT INTO _sqlite_migrations VALUES ('0001_b.sql', 1)"));
  // The lookup inside the transaction finds the row: the failing content never runs.
  EXPECT_TRUE(applyOne({}, *db, {"0001_b.sql", "THIS IS NOT SQL"}));
  // The same text without a ledger row does run and fails, which shows that the call above passed
  // because of the skip.
  EXPECT_FALSE(applyOne({}, *db, {"0002_c.sql", "THIS IS NOT SQL"}));
}

TEST_F(MigrationsTest, EmbeddedSetOnExistingTablesWithoutLedgerFailsAtFileZero) {
  // The tables exist but no ledger does, so the runner takes every file as pending and begins with
  // the first.
  ASSERT_TRUE(Open()->Exec({}, "CREATE TABLE authentication_accounts (id text)"));
  // Files are left at their default, the embedded set.
  MigrationOptions opts;
  opts.logger = base::log::Logger(sink_);
  auto st = ApplyMigrations({}, path_, opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with(
      "sqlite store: apply migration \"0000_flaky_carmella_unuscione.sql\" statement \"CREATE TABLE"))
      << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with("table \"authentication_accounts\" already exists")) << st.error().Text();
}

TEST_F(MigrationsTest, WarnsOnlyWhenAFileTookMoreThanFiveSeconds) {
  auto run = [&](base::Duration step, const std::string& name) {
    // Both runs share one database, so each needs a new file name: a recorded file is skipped and
    // the clock is not read for it. The first four characters keep the table names apart, as in
    // t_0000.
    auto opts = Options({{name, "CREATE TABLE t_" + name.substr(0, 4) + " (x);"}});
    opts.clock = std::make_shared<SteppingClock>(step);
    // Drops records of an earlier run, so the checks see this run alone.
    sink_->Clear();
    ASSERT_TRUE(ApplyMigrations({}, path_, opts));
  };
  // The limit itself doesn't warn: the runner tests for more than 5000 ms, so 5000 stays silent
  // and 5001 below is the first whole millisecond that warns.
  run(std::chrono::milliseconds(5000), "0000.sql");
  EXPECT_TRUE(sink_->Records().empty());

  run(std::chrono::milliseconds(5001), "0001.sql");
  auto records = sink_->WithMessage("sqlite store: migration waited on another writer past the regime busy_timeout");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::kWarn);
  // The count is checked before the attributes are read by index.
  ASSERT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attrs[0].key, "migration");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[0].value), "0001.sql");
  EXPECT_EQ(records[0].attrs[1].key, "elapsed");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[1].value), "5.001s");
  EXPECT_EQ(records[0].attrs[2].key, "busyTimeout");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[2].value),
            "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(30000)&_txlock=immediate");
}

TEST_F(MigrationsTest, EmbeddedSetHasItsFilesByExactName) {
  // A migration added to or renamed in the embedded set must be changed here as well. Ledger rows
  // are keyed by name, so a renamed file would count as new on a database that already has it.
  const char* want[] = {
      "0000_flaky_carmella_unuscione.sql", "0001_careful_firebrand.sql",      "0002_pink_star_brand.sql",
      "0003_stormy_may_parker.sql",        "0004_moaning_doomsday.sql",       "0005_tan_brother_voodoo.sql",
      "0006_faulty_chronomancer.sql",      "0007_high_aaron_stack.sql",       "0008_numerous_storm.sql",
      "0009_broad_micromacro.sql",         "0010_sudden_bug.sql",             "0011_jittery_the_anarchist.sql",
      "0012_romantic_thor_girl.sql",       "0013_sloppy_risque.sql",          "0014_military_kang.sql",
      "0015_whole_true_believers.sql",     "0016_marvelous_caretaker.sql",    "0017_hard_zaladane.sql",
      "0018_quiet_dexter_bennett.sql",     "0019_funny_namor.sql",            "0020_spotty_firebrand.sql",
      "0021_volatile_thaddeus_ross.sql",   "0022_luxuriant_iron_lad.sql",     "0023_fancy_human_cannonball.sql",
      "0024_large_rafael_vega.sql",        "0025_clumsy_young_avengers.sql",  "0026_elite_prism.sql",
      "0027_goofy_deathbird.sql",          "0028_mighty_speed_demon.sql",     "0029_steady_silver_sable.sql",
  };
  auto files = EmbeddedMigrations();
  // Stops the test on a different count, so the loop below can't read past the end of want.
  ASSERT_EQ(files.size(), std::size(want));
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].name, want[i]);

  MigrationOptions opts;
  opts.logger = base::log::Logger(sink_);
  ASSERT_TRUE(ApplyMigrations({}, path_, opts));
  auto ledger = Ledger();
  // Ledger sorts by name, and the four-digit prefixes make that the same order as the list.
  EXPECT_EQ(ledger, std::vector<std::string>(std::begin(want), std::end(want)));
  // The smallest value is taken, so the bound holds for every row.
  auto applied_at = Open()->QueryRow({}, "SELECT min(applied_at) FROM _sqlite_migrations").value().GetInt64(0);
  // A time stored in seconds would be about a thousand times smaller and fail this bound.
  EXPECT_GT(applied_at.value(), 1'600'000'000'000);  // Unix milliseconds
}

}  // namespace
}  // namespace tolm::gateway::core::sqlite

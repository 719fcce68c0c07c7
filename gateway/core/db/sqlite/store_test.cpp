/*
 * Opens real stores in a temporary directory and checks what they leave on disk: directory and
 * file modes, the lock file's life, the migrated schema and the error of each failing step. The
 * fixture gives each test its own directory and a capture sink, which Quiet turns into the
 * migration logger so that log output can be asserted. Mode and ReadFile look at the files
 * directly, while the handle's settings are read through DB().
 */
#include "gateway/core/db/sqlite/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "testkit/live_child.h"
#include "testkit/scoped_env.h"

namespace tolm::gateway::core::sqlite {
namespace {

using testkit::ScopedEnv;

using base::sqlite::testing::TempDir;


// Permission bits only, without the file type. A failed stat gives 0, so comparing with a non-zero
// mode also proves that the file exists.
unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

MigrationOptions Quiet(std::shared_ptr<base::log::CaptureSink> sink) {
  MigrationOptions o;
  o.logger = base::log::Logger(std::move(sink));
  return o;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // With no name set the default applies; a test that wants another name puts its own ScopedEnv on
  // top.
  ScopedEnv file_name_{"TOLM_DB_FILE_NAME", nullptr};
  std::shared_ptr<base::log::CaptureSink> sink_ = std::make_shared<base::log::CaptureSink>();
};

TEST_F(StoreTest, NewStoreMakesPrivateFilesMigratesAndHoldsTheLockUntilClose) {
  // Neither "a" nor "b" exists yet, so both levels have to be created, and both with mode 0700.
  const std::string data = dir_.File("a/b");
  auto store = NewSqliteStore(data, Quiet(sink_));
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  const std::string db = data + "/tolm.db";
  EXPECT_EQ((*store)->Path(), db);
  EXPECT_EQ(Mode(dir_.File("a")), 0700u);
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_EQ(Mode(db), 0600u);
  EXPECT_EQ(ReadFile(db + ".lock"), std::to_string(::getpid()));

  auto& handle = *(*store)->DB();
  // Pins the default migration set: a change in the number of recorded migrations has to be
  // matched here.
  EXPECT_EQ(handle.QueryRow({}, "SELECT count(*) FROM _sqlite_migrations").value().GetInt64(0).value(), 30);
  EXPECT_EQ(handle.QueryRow({}, "PRAGMA journal_mode").value().GetText(0).value(), "wal");
  EXPECT_EQ(handle.options().busy_timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(handle.QueryRow({}, "PRAGMA foreign_keys").value().GetInt64(0).value(), 0);
  // Checked while the handle is open, because SQLite normally removes the WAL file when the last
  // connection closes.
  EXPECT_EQ(Mode(db + "-wal"), 0600u);

  ASSERT_TRUE((*store)->Close());
  EXPECT_FALSE(std::filesystem::exists(db + ".lock"));
  EXPECT_TRUE((*store)->Close());  // again: nothing happens

  // Reopening applies nothing and logs nothing.
  auto again = NewSqliteStore(data, Quiet(sink_));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // The sink also served the first open and was not cleared, so this covers both opens.
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(StoreTest, ExistingDirectoryKeepsItsModeAndFileNameComesFromTheEnvironment) {
  const std::string data = dir_.File("shared");
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask; under 077 the directory would end up 0700 and the last check
  // would fail.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ScopedEnv name("TOLM_DB_FILE_NAME", "other.db");
  auto store = NewSqliteStore(data, Quiet(sink_));
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_EQ((*store)->Path(), data + "/other.db");
  EXPECT_TRUE(std::filesystem::exists(data + "/other.db.lock"));
  EXPECT_EQ(Mode(data), 0755u);
}

TEST_F(StoreTest, LockHeldByALiveProcessFailsBeforeAnythingIsOpened) {
  testkit::LiveChild holder;
  const std::string data = dir_.File("d");
  std::filesystem::create_directory(data);
  // The temporary stream closes at the end of this statement, so the pid is on file before the
  // store looks for it.
  std::ofstream(data + "/tolm.db.lock") << holder.pid();

  auto store = NewSqliteStore(data, Quiet(sink_));
  ASSERT_FALSE(store.has_value());
  ASSERT_NE(store.error().As<DataDirLockedError>(), nullptr);
  EXPECT_EQ(store.error().As<DataDirLockedError>()->HeldByPID, holder.pid());
  // No database file means that the lock was checked before SQLite could create one.
  EXPECT_FALSE(std::filesystem::exists(data + "/tolm.db"));
}

TEST_F(StoreTest, FailedMigrationClosesAndReleasesAndReturnsTheErrorUnchanged) {
  const std::string data = dir_.File("m");
  // Incomplete SQL, which SQLite rejects when the migration runs, after the lock was taken and the
  // handle opened.
  std::vector<base::EmbeddedFile> files{{"0000_bad.sql", "CREATE TABLE;"}};
  auto opts = Quiet(sink_);
  opts.files = files;
  auto store = NewSqliteStore(data, opts);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().Text().starts_with("sqlite store: apply migration \"0000_bad.sql\" statement ")) << store.error().Text();
  EXPECT_FALSE(std::filesystem::exists(data + "/tolm.db.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(data));  // the data directory stays
}

TEST_F(StoreTest, UncreatableDataDirIsReported) {
  // A regular file as parent makes mkdir fail for every user, root included, which a permission
  // bit would not.
  const std::string file = dir_.File("plain");
  std::ofstream(file) << "x";
  auto store = NewSqliteStore(file + "/sub", Quiet(sink_));
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().Text().starts_with("sqlite store: mkdir data dir \"" + file + "/sub\": "))
      << store.error().Text();
}

}  // namespace
}  // namespace tolm::gateway::core::sqlite

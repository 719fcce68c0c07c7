/*
 * Exercises the lock protocol on real files in a temporary directory, with child processes as the
 * other holders. Tests write the lock file by hand to set up a holder, call acquireDataDirLock,
 * and then compare the file's exact content and the number of files left behind. Error texts are
 * checked as well, since callers see them.
 */
#include "gateway/core/db/sqlite/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/sqlite/test_temp_dir.h"
#include "testkit/live_child.h"

namespace tolm::gateway::core::sqlite {
namespace {

using base::sqlite::testing::TempDir;
using testkit::LiveChild;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

int FilesIn(const std::filesystem::path& dir) {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class LockTest : public ::testing::Test {
 protected:
  // Declared before lock_, whose initialiser uses it.
  TempDir dir_;
  std::string lock_ = dir_.File("tolm.db.lock");
  const std::string own_ = std::to_string(::getpid());
};

TEST_F(LockTest, FreshLockHoldsOwnPidAndReleaseRemovesIt) {
  auto release = acquireDataDirLock(lock_);
  ASSERT_TRUE(release.has_value()) << release.error().Text();
  EXPECT_EQ(ReadFile(lock_), own_);  // digits only, no line end
  EXPECT_EQ(FilesIn(std::filesystem::path(lock_).parent_path()), 1) << "the temporary file is gone";
  (*release)();
  EXPECT_FALSE(Exists(lock_));
  (*release)();  // twice is harmless
}

TEST_F(LockTest, OwnPidIsAlreadyOursAndNotRewritten) {
  // The added white space tells this file from a published one, which would hold digits only.
  WriteFile(lock_, " " + own_ + "\n");
  struct stat before{};
  ASSERT_EQ(::stat(lock_.c_str(), &before), 0);
  auto release = acquireDataDirLock(lock_);
  ASSERT_TRUE(release.has_value()) << release.error().Text();
  struct stat after{};
  ASSERT_EQ(::stat(lock_.c_str(), &after), 0);
  // Publishing links a new file to the name and would change the inode; the text check below rules
  // out a rewrite in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFile(lock_), " " + own_ + "\n");
  (*release)();
  EXPECT_FALSE(Exists(lock_));
}

TEST_F(LockTest, UnreadableContentOrDeadHolderIsReclaimed) {
  LiveChild dead;
  // Finished before its pid is used, so the last case below names a process that no longer runs.
  dead.Finish();
  // The first three contents read as 0, "-5" reads as a negative number, and the last is a
  // well-formed pid whose process has ended.
  for (std::string content : {std::string(""), std::string("garbage"), std::string("12abc"), std::string("-5"),
                              std::to_string(dead.pid())}) {
    WriteFile(lock_, content);
    auto release = acquireDataDirLock(lock_);
    ASSERT_TRUE(release.has_value()) << "content " << content << ": " << release.error().Text();
    EXPECT_EQ(ReadFile(lock_), own_) << content;
    (*release)();
  }
}

TEST_F(LockTest, LiveHolderRefusesWithTheExactTextAndTouchesNothing) {
  LiveChild holder;
  const std::string pid = std::to_string(holder.pid());
  WriteFile(lock_, pid + "\n");
  auto release = acquireDataDirLock(lock_);
  ASSERT_FALSE(release.has_value());
  const auto* locked = release.error().As<DataDirLockedError>();
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->LockPath, lock_);
  EXPECT_EQ(locked->HeldByPID, holder.pid());
  EXPECT_EQ(release.error().Text(),
            "sqlite data dir lock \"" + lock_ + "\" is already held by a running process (pid " + pid +
                "). Only one process may own the tolm SQLite store at a time \xE2\x80\x94 stop the other process or "
                "point this one at a different data dir.");
  EXPECT_EQ(ReadFile(lock_), pid + "\n");
  // The temporary file of the refused attempt must be gone too.
  EXPECT_EQ(FilesIn(dir_.File("")), 1);
}

TEST_F(LockTest, LockPathIsQuotedWithEscapes) {
  // Only the text is built, so the path need not exist; each backslash comes out doubled.
  const std::string text = NewDataDirLockedError("C:\\data\\tolm.db.lock", 42).Text();
  EXPECT_TRUE(text.starts_with(R"(sqlite data dir lock "C:\\data\\tolm.db.lock" is already held)")) << text;
}

TEST_F(LockTest, ReleaseLeavesAFileThatAnotherProcessRewrote) {
  auto release = acquireDataDirLock(lock_);
  ASSERT_TRUE(release.has_value());
  // Any number other than this process's pid will do: release compares pids and doesn't ask
  // whether the holder lives.
  WriteFile(lock_, "99999999");
  (*release)();
  EXPECT_EQ(ReadFile(lock_), "99999999");
}

TEST_F(LockTest, FailureOtherThanAnExistingLockIsWrapped) {
  // The directory is absent, so creating the temporary file fails with an error other than EEXIST
  // and no holder is looked up.
  auto release = acquireDataDirLock(dir_.File("missing/tolm.db.lock"));
  ASSERT_FALSE(release.has_value());
  EXPECT_TRUE(release.error().Text().starts_with("acquire sqlite lock: open ")) << release.error().Text();
}

TEST_F(LockTest, ReadLockPidTrimsAndParsesSignedDecimal) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"123", 123}, {"\t 77 \r\n", 77}, {"-3", -3}, {"", 0}, {"12 34", 0}, {"0x10", 0}, {"abc", 0}};
  for (const auto& c : cases) {
    WriteFile(lock_, c.text);
    EXPECT_EQ(readLockPID(lock_), c.want) << c.text;
  }
  EXPECT_EQ(readLockPID(dir_.File("absent")), 0);
}

}  // namespace
}  // namespace tolm::gateway::core::sqlite

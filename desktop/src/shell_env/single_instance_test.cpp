#include "desktop/src/shell_env/single_instance.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"

namespace tolm::desktop::shell_env {
namespace {

using namespace std::chrono_literals;

TEST(InstanceLock, OneShellPerDataDirectory) {
  base::sqlite::testing::TempDir dir;
  const std::string data = dir.File("app/data");
  auto first = InstanceLock::Acquire(data, 0ms);
  ASSERT_TRUE(first && *first);
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = InstanceLock::Acquire(data, 100ms);  // a second shell gives up after its wait
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  first->reset();
  auto again = InstanceLock::Acquire(data, 0ms);  // the lock ends with its holder
  EXPECT_TRUE(again && *again);
}

// A lock file that cannot be opened is no sign of another shell: the error says which file and why.
TEST(InstanceLock, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  base::sqlite::testing::TempDir dir;
  const std::filesystem::path data = dir.File("data");
  std::filesystem::create_directories(data / kInstanceLockFile);  // a folder where the file belongs
  auto lock = InstanceLock::Acquire(data, 0ms);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Text(), "cannot open the one-shell lock " + (data / kInstanceLockFile).string() +
                                     ": Is a directory");
}

}  // namespace
}  // namespace tolm::desktop::shell_env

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
  ASSERT_TRUE(first);
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(InstanceLock::Acquire(data, 100ms));  // a second shell gives up after its wait
  first.reset();
  EXPECT_TRUE(InstanceLock::Acquire(data, 0ms));  // the lock ends with its holder
}

}  // namespace
}  // namespace tolm::desktop::shell_env

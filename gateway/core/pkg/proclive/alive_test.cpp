#include "gateway/core/pkg/proclive/alive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "testkit/eventually.h"

namespace tolm::gateway::core::proclive {
namespace {

TEST(IsAliveTest, NonPositiveAndOutOfRangeIdsAreNotAlive) {
  EXPECT_FALSE(IsAlive(0));
  EXPECT_FALSE(IsAlive(-7));
  EXPECT_FALSE(IsAlive(int64_t{1} << 40));
}

TEST(IsAliveTest, OwnProcessAndInitAreAlive) {
  EXPECT_TRUE(IsAlive(::getpid()));
  // Init belongs to root: when the tests do not run as root it exists but cannot be signalled.
  EXPECT_TRUE(IsAlive(1));
}

TEST(IsAliveTest, ChildIsAliveUntilItExitsAndDeadOnceReapedOrZombie) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(gate[1]);
    (void)!::read(gate[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(gate[0]);
  EXPECT_TRUE(IsAlive(child));

  ::close(gate[1]);
  // Exited but not reaped: a zombie counts as dead.
  EXPECT_TRUE(testkit::Eventually([&] { return !IsAlive(child); }));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(IsAlive(child));
}

}  // namespace
}  // namespace tolm::gateway::core::proclive

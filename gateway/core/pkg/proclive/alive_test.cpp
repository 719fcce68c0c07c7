#include "gateway/core/pkg/proclive/alive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Another user's zombie: kill answers EPERM as for a running process of theirs, but it has ended all the same. Seen
// from a child that gives up root, with the zombie and this process belonging to root.
TEST(IsAliveTest, AZombieWeMayNotSignalIsNotAliveARunningOneIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to look at its processes as another user";
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(testkit::Eventually([&] { return !IsAlive(zombie); }));

  const pid_t parent = ::getpid();
  const pid_t checker = ::fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    if (::kill(zombie, 0) == 0 || errno != EPERM) ::_exit(11);  // not the case under test
    ::_exit((IsAlive(zombie) ? 1 : 0) | (IsAlive(parent) ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(checker, &status, 0), checker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the zombie counted as alive, 2: the running process did not";
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
}

}  // namespace
}  // namespace tolm::gateway::core::proclive

/*
 * Checks the orphan decision as a table, process liveness against a real forked child, and the
 * watch loop with injected probes and short intervals. The last test registers the hook through a
 * fake container and drives its start and stop actions by hand. Log lines are captured by
 * replacing the default logger, which the fixture puts back afterwards.
 */
#include "gateway/core/pkg/watchdog/watchdog.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/log/capture_sink.h"
#include "gateway/core/pkg/proclive/alive.h"
#include "testkit/eventually.h"

namespace tolm::gateway::core::watchdog {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, IsOrphanedDecides) {
  struct Case {
    const char* raw;
    int64_t parent;
    bool alive;
    bool orphaned;
  };
  // The first five ids parse to 0, so even a dead supervisor does not make them orphans. {"100",
  // 200, true} is orphaned by its parent alone, {"100", 100, false} by liveness alone.
  const Case cases[] = {
      {"abc", 100, false, false}, {"0", 100, false, false},  {"-7", 100, false, false}, {" 42", 42, false, false},
      {"", 1, false, false},      {"100", 100, true, false}, {"100", 100, false, true}, {"100", 200, true, true},
      {"+100", 100, false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOrphaned(c.raw, c.parent, c.alive), c.orphaned) << c.raw;
}

TEST(Proclive, ZombiesAndMissingProcessesAreDead) {
  EXPECT_TRUE(proclive::IsAlive(::getpid()));
  EXPECT_FALSE(proclive::IsAlive(0));
  EXPECT_FALSE(proclive::IsAlive(-1));
  // The low 32 bits of this id are zero, so narrowing it to a 32-bit pid_t would turn it into 0.
  EXPECT_FALSE(proclive::IsAlive(int64_t{1} << 40));
  const pid_t child = ::fork();
  // _exit keeps the child from running the remaining tests or flushing the buffers it inherited.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Not reaped yet: a zombie, which counts as dead.
  EXPECT_TRUE(testkit::Eventually([&] { return !proclive::IsAlive(child); }));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(proclive::IsAlive(child));
}

// previous_ is set on construction, before SetUp replaces the process-wide logger, so TearDown
// restores the right one.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { base::log::SetDefault(base::log::Logger(logs_)); }
  void TearDown() override { base::log::SetDefault(previous_); }
  base::log::Logger previous_ = base::log::Default();
  std::shared_ptr<base::log::CaptureSink> logs_ = std::make_shared<base::log::CaptureSink>();
};

TEST_F(WatchTest, FiresOnceWhenTheSupervisorIsGone) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::atomic<int> fired{0};
  std::atomic<bool> alive{true};
  std::thread task([&, ctx = ctx] {
    watchParent(ctx, "100", 5ms, [] { return int64_t{100}; }, [&](int64_t pid) { return pid == 100 && alive; },
                [&] { ++fired; });
  });
  // The parent stays 100, so only liveness can fire. The outcome does not depend on timing: the
  // loop polls on until it sees the flag drop.
  alive = false;
  task.join();  // ends by itself after firing
  // Cancelled only after the join, which proves that firing, not the context, ended the task.
  cancel();
  EXPECT_EQ(fired, 1);
  auto lines = logs_->WithMessage("supervisor is gone — shutting down so no port is left held");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attrs[0].key, "supervisor");
  EXPECT_EQ(std::get<int64_t>(lines[0].attrs[1].value), 100);
  EXPECT_EQ(std::get<bool>(lines[0].attrs[2].value), false);
}

TEST_F(WatchTest, StopBeforeTheFirstTickChecksNothing) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::atomic<int> checks{0};
  cancel();
  // With a 1 h interval the call returns promptly only if a cancelled context ends the wait. Had a
  // check run, it would have raised the counter and, with the supervisor reported dead, logged a
  // line.
  watchParent(ctx, "100", 1h, [&] { return int64_t{++checks}; }, [](int64_t) { return false; }, [] {});
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(logs_->Records().empty());
}

// Plays both container roles and keeps the hooks for the test to call. The counter is atomic
// because the watch thread raises it while the test polls.
class FakeLifecycle : public Lifecycle, public Shutdowner {
 public:
  void Append(Hook hook) override { hooks.push_back(std::move(hook)); }
  base::Status Shutdown() override {
    ++shutdowns;
    return base::Ok();
  }
  std::vector<Hook> hooks;
  std::atomic<int> shutdowns{0};
};

TEST_F(WatchTest, ArmsOnlyWithAPositiveSupervisorIdAndAsksForShutdown) {
  for (const char* raw : {"0", "-7", "abc", " 42", ""}) {
    ::setenv("TOLM_PARENT_PID", raw, 1);
    FakeLifecycle lc;
    StartParentWatchdog(lc, lc);
    EXPECT_TRUE(lc.hooks.empty()) << raw;
  }
  // Our parent is alive but is not the supervisor named: fires at the first tick.
  ::setenv("TOLM_PARENT_PID", std::to_string(::getpid()).c_str(), 1);
  FakeLifecycle lc;
  StartParentWatchdog(lc, lc, 10ms);
  ASSERT_EQ(lc.hooks.size(), 1u);
  ASSERT_TRUE(lc.hooks[0].OnStart(base::Context::Background()).has_value());
  EXPECT_EQ(logs_->WithMessage("parent watchdog armed").size(), 1u);
  // The task returns after firing, so the count stays at 1 and cannot run past it between polls.
  EXPECT_TRUE(testkit::Eventually([&] { return lc.shutdowns == 1; }));
  EXPECT_TRUE(lc.hooks[0].OnStop(base::Context::Background()).has_value());
  ::unsetenv("TOLM_PARENT_PID");
}

}  // namespace
}  // namespace tolm::gateway::core::watchdog

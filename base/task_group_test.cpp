#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log/capture_sink.h"
#include "base/programming_error.h"
#include "testkit/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;

class TaskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::Default();
    log::SetDefault(log::Logger(capture_));
  }
  void TearDown() override { log::SetDefault(previous_); }

  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
  log::Logger previous_ = log::Default();
};

// A group stopped or destroyed from one of its own tasks, as a shipped program meets it: the report is logged, and
// the group still neither deadlocks nor leaves a task unjoined behind a destructor that returned.
class TaskGroupShippedTest : public TaskGroupTest {
 protected:
  void SetUp() override {
    TaskGroupTest::SetUp();
    SetProgrammingErrorsFatal(false);
  }
  void TearDown() override {
    SetProgrammingErrorsFatal(true);
    TaskGroupTest::TearDown();
  }
};

TEST_F(TaskGroupTest, StopCancelsAndJoins) {
  std::atomic<int> finished = 0;
  TaskGroup group;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Go("waiter", [&](const Context& ctx) {
      ctx.Wait();
      std::this_thread::sleep_for(5ms);  // a task that takes a moment to wind down
      ++finished;
    }));
  }
  group.Stop();
  EXPECT_EQ(finished, 3);
  EXPECT_TRUE(group.context().Done());
  EXPECT_FALSE(group.Go("late", [&](const Context&) { ++finished; }));
  group.Stop();
  EXPECT_EQ(finished, 3);
}

TEST_F(TaskGroupTest, ThrowingTaskIsLoggedAndOthersGoOn) {
  TaskGroup group;
  std::atomic<bool> other_done = false;
  group.Go("bad", [](const Context&) { throw std::runtime_error("boom"); });
  group.Go("odd", [](const Context&) { throw 42; });
  group.Go("good", [&](const Context&) {
    std::this_thread::sleep_for(5ms);
    other_done = true;
  });
  group.Wait();
  EXPECT_TRUE(other_done);
  EXPECT_FALSE(group.context().Done());

  auto records = capture_->WithMessage("task panicked");
  ASSERT_EQ(records.size(), 2u);
  std::map<std::string, std::string> panics;
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::kError);
    ASSERT_EQ(r.attrs.size(), 2u);
    EXPECT_EQ(r.attrs[0].key, "task");
    EXPECT_EQ(r.attrs[1].key, "panic");
    panics[std::get<std::string>(r.attrs[0].value)] = std::get<std::string>(r.attrs[1].value);
  }
  EXPECT_EQ(panics["bad"], "boom");
  EXPECT_EQ(panics["odd"], "unknown exception");
}

TEST_F(TaskGroupTest, AnOwnersPanicHandlerReceivesTheEscapedException) {
  std::mutex mu;
  std::map<std::string, std::string> panics;  // guarded by mu
  TaskGroup group(Context::Background(), [&](std::string_view task, std::exception_ptr panic) {
    std::string what = "?";
    try {
      std::rethrow_exception(panic);
    } catch (const std::runtime_error& e) {
      what = e.what();
    } catch (int n) {
      what = std::to_string(n);
    }
    std::lock_guard lock(mu);
    panics[std::string(task)] = what;
  });
  group.Go("bad", [](const Context&) { throw std::runtime_error("boom"); });
  group.Go("odd", [](const Context&) { throw 42; });
  group.Go("good", [](const Context&) {});
  group.Wait();
  EXPECT_EQ(panics, (std::map<std::string, std::string>{{"bad", "boom"}, {"odd", "42"}}));
  EXPECT_TRUE(capture_->WithMessage("task panicked").empty());  // the handler replaces the log line
}

// In a group whose panics are fatal nothing catches a task's exception: the process ends at the throw, before a
// destructor of the throwing frame has run, so whoever reports the end still sees that frame.
TEST(TaskGroupDeathTest, AnUncaughtPanicEndsTheProcessWhereItWasThrown) {
  static bool unwound = false;
  struct Sentinel {
    ~Sentinel() { unwound = true; }
  };
  EXPECT_DEATH(
      {
        std::set_terminate([] {
          std::fputs(unwound ? "unwound first\n" : "ended at the throw\n", stderr);
          std::abort();
        });
        TaskGroup group(Context::Background(), TaskGroup::kUncaught);
        group.Go("fatal", [](const Context&) {
          Sentinel s;
          throw std::runtime_error("boom");
        });
        group.Wait();
      },
      "ended at the throw");
}

TEST_F(TaskGroupTest, EndsWithItsParent) {
  auto [parent, cancel] = Context::Background().WithCancel();
  TaskGroup group(parent);
  std::atomic<bool> saw_end = false;
  group.Go("watch", [&](const Context& ctx) {
    ctx.Wait();
    saw_end = ctx.Err()->Is(kCanceled);
  });
  cancel();
  group.Wait();
  EXPECT_TRUE(saw_end);
}

// The owner stops its group from outside; a task that stops it is a bug, reported by name in every test program.
TEST(TaskGroupDeathTest, StoppingOrDestroyingFromOwnTaskIsAProgrammingError) {
  EXPECT_DEATH(
      {
        TaskGroup group;
        group.Go("stopper", [&](const Context&) { group.Stop(); });
        group.Wait();
      },
      "programming error: task group stopped from its own task \"stopper\"");
  EXPECT_DEATH(
      {
        auto* group = new TaskGroup;
        std::promise<void> never;  // the report ends the process first
        group->Go("last owner", [group](const Context&) { delete group; });
        never.get_future().wait();
      },
      "programming error: task group destroyed from its own task \"last owner\"");
}

TEST_F(TaskGroupShippedTest, StopFromInsideATask) {
  auto group = std::make_unique<TaskGroup>();
  std::atomic<bool> returned = false;
  group->Go("stopper", [&](const Context&) {
    group->Stop();
    returned = true;
  });
  group->Go("waiter", [](const Context& ctx) { ctx.Wait(); });
  ASSERT_TRUE(group->context().WaitFor(5s));
  for (int i = 0; i < 5000 && !returned; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned);
  group.reset();
  EXPECT_EQ(capture_->WithMessage("programming error").size(), 1u);
}

// The destructor runs while a task is inside Stop: it must not return before that task has finished.
TEST_F(TaskGroupShippedTest, DestructorWaitsForATaskThatIsStopping) {
  for (int i = 0; i < 50; ++i) {
    auto group = std::make_unique<TaskGroup>();
    TaskGroup* g = group.get();
    auto stopper_done = std::make_shared<std::atomic<bool>>(false);
    g->Go("slow", [](const Context& ctx) {
      ctx.Wait();
      std::this_thread::sleep_for(500us);  // winds down after the cancel, so Stop takes a moment
    });
    g->Go("stopper", [g, stopper_done](const Context&) {
      g->Stop();
      *stopper_done = true;
    });
    // Spin rather than poll: the destructor is meant to come while the stopper is still inside Stop.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!g->context().Done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(g->context().Done());
    std::this_thread::sleep_for(100us);  // most often the stopper now waits for "slow"
    group.reset();
    ASSERT_TRUE(stopper_done->load()) << "iteration " << i;
  }
}

// A task that waits for the others stays in the group: the destructor still joins it.
TEST_F(TaskGroupTest, WaitFromInsideATaskKeepsItJoinable) {
  for (int i = 0; i < 20; ++i) {
    auto group = std::make_unique<TaskGroup>();
    TaskGroup* g = group.get();
    auto waited = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    g->Go("short", [](const Context&) {});
    g->Go("waiter", [g, waited, finished](const Context& ctx) {
      g->Wait();
      *waited = true;
      ctx.Wait();
      std::this_thread::sleep_for(500us);  // still running well after the group's context ended
      *finished = true;
    });
    ASSERT_TRUE(testkit::Eventually([&] { return waited->load(); }));
    group.reset();
    ASSERT_TRUE(finished->load()) << "iteration " << i;
  }
}

// Tasks that stop or wait for the group at the same moment must not wait for one another.
TEST_F(TaskGroupShippedTest, TasksStoppingAndWaitingTogetherDoNotDeadlock) {
  for (int i = 0; i < 50; ++i) {
    auto* group = new TaskGroup;
    auto returned = std::make_shared<std::atomic<int>>(0);
    auto go = std::make_shared<std::atomic<bool>>(false);
    for (int t = 0; t < 4; ++t) {
      group->Go("peer", [group, returned, go, t](const Context&) {
        while (!go->load()) std::this_thread::yield();
        if (t % 2 == 0) {
          group->Stop();
        } else {
          group->Wait();
        }
        ++*returned;
      });
    }
    group->Go("worker", [](const Context& ctx) { ctx.Wait(); });
    *go = true;
    if (!testkit::Eventually([&] { return returned->load() == 4; })) {
      ADD_FAILURE() << "tasks waiting on the group deadlocked in iteration " << i;
      return;  // the group is left behind: destroying it would block for ever
    }
    delete group;
  }
}

TEST_F(TaskGroupTest, ManyShortTasksAreReaped) {
  TaskGroup group;
  std::atomic<int> runs = 0;
  for (int i = 0; i < 200; ++i) group.Go("short", [&](const Context&) { ++runs; });
  group.Wait();
  EXPECT_EQ(runs, 200);
}

}  // namespace
}  // namespace base

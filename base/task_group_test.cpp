#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/log/capture_sink.h"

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

TEST_F(TaskGroupTest, StopFromInsideATask) {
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

/*
 * Exercises contexts through gtest cases: how an end travels down to derived contexts, how
 * deadlines combine, how values are looked up, and how OnDone callbacks run, are released or
 * throw. Ends are triggered by calling a cancel function or by letting a short deadline pass, and
 * are then read back through Done(), Err() or a count of callback runs. Counters captured by
 * reference are declared before the registration, so the registration is destroyed first and no
 * callback can outlive what it writes to. Only the default logger is changed globally, and the
 * case that swaps it puts it back.
 */
#include "base/context.h"

#include "base/log/capture_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that should end within milliseconds. WaitFor returns as soon as the
// context ends, so the long limit costs time only when a test fails.
constexpr auto kGenerous = 5s;

// kNumber and kOtherNumber share a value type, so a lookup that matched by type instead of by key
// address would be caught.
const ContextKey<int> kNumber;
const ContextKey<int> kOtherNumber;
const ContextKey<std::string> kName;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  // False means the duration ran out. Wait() would block forever here.
  EXPECT_FALSE(bg.WaitFor(2ms));
}

TEST(ContextTest, CancelReachesChildrenButNotParentOrSiblings) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // The value-only layers above sibling and grandchild check that an end passes through contexts
  // that have no cancel function of their own.
  auto [sibling, cancel_sibling] = parent.WithValue(kNumber, 1).WithCancel();
  auto [grandchild, cancel_grandchild] = sibling.WithValue(kName, std::string("x")).WithCancel();

  cancel_child();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(grandchild.Done());

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  // Contexts that only add values see the end too.
  EXPECT_TRUE(grandchild.WithValue(kNumber, 2).Done());
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::Background().WithCancel();
  cancel();
  cancel();  // harmless
  // The child takes over the parent's kCanceled, although it was derived afterwards and has an
  // hour of its own left.
  auto [child, cancel_child] = parent.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::Background().WithTimeout(3ms);
  auto [child, cancel_child] = ctx.WithCancel();
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(kGenerous));
  // The child has no deadline of its own and ends only through ctx. It gets its own wait so that
  // the test does not rely on both ending at the same instant.
  EXPECT_TRUE(child.WaitFor(kGenerous));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  cancel();  // the first end stays
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = Context::Background().WithDeadline(std::chrono::steady_clock::now() - 1s);
  // Checked without waiting, so the context must already have ended when WithDeadline returns.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, EarliestDeadlineInTheChainCounts) {
  // An hour ahead, so that no deadline here passes while the test runs. The later child asks for
  // two hours and is held to the parent's one; the earlier child asks for half an hour and keeps
  // it.
  auto soon = std::chrono::steady_clock::now() + 1h;
  auto [parent, cancel_parent] = Context::Background().WithDeadline(soon);
  auto [later, cancel_later] = parent.WithDeadline(soon + 1h);
  auto [earlier, cancel_earlier] = parent.WithDeadline(soon - 30min);
  EXPECT_EQ(later.Deadline(), soon);
  EXPECT_EQ(earlier.Deadline(), soon - 30min);
  EXPECT_EQ(parent.WithValue(kNumber, 1).Deadline(), soon);
  cancel_parent();
  EXPECT_TRUE(later.Err()->Is(kCanceled));
}

// A timeout too large to add to the clock means "never", not a deadline in the past.
TEST(ContextTest, HugeTimeoutNeverEnds) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::steady_clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Deadline(), std::chrono::steady_clock::time_point::max());
  // The thread sleeps first so that the wait below has most likely begun when the cancel comes;
  // the checks hold in either order.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(2ms);
    cancel();
  });
  // The wait has to cope with the same overflow: an end time wrapped into the past would make it
  // return false at once.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::steady_clock::duration::max()));
  EXPECT_TRUE(ctx.Err()->Is(kCanceled));
}

TEST(ContextTest, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = Context::Background().WithTimeout(1h);
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(kCanceled));
}

TEST(ContextTest, ValuesAreFoundThroughLayers) {
  Context base = Context::Background().WithValue(kNumber, 1).WithValue(kName, std::string("outer"));
  auto [mid, cancel] = base.WithCancel();
  // The chain from the inside out is kNumber=2, the cancel layer, kName, kNumber=1. Looking up
  // kNumber stops at 2, while kName is found further out, past the cancel layer.
  Context inner = mid.WithValue(kNumber, 2);

  ASSERT_NE(inner.Value(kNumber), nullptr);
  EXPECT_EQ(*inner.Value(kNumber), 2);
  EXPECT_EQ(*base.Value(kNumber), 1);  // the parent keeps its own
  ASSERT_NE(inner.Value(kName), nullptr);
  EXPECT_EQ(*inner.Value(kName), "outer");
  // Same type, different key.
  EXPECT_EQ(inner.Value(kOtherNumber), nullptr);
  EXPECT_EQ(Context::Background().Value(kNumber), nullptr);
  cancel();
  EXPECT_EQ(*inner.Value(kNumber), 2);  // values outlive the end
}

TEST(ContextTest, WithoutCancelKeepsValuesButNeverEnds) {
  auto [parent, cancel] = Context::Background().WithValue(kNumber, 7).WithTimeout(std::chrono::hours(1));
  // Derived while the parent is still running, so the cancel below shows that a later end does not
  // reach it either.
  Context detached = parent.WithoutCancel();
  cancel();
  ASSERT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err().has_value());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value(kNumber), nullptr);
  EXPECT_EQ(*detached.Value(kNumber), 7);
  // A child of it ends only by itself.
  auto [child, cancelChild] = detached.WithCancel();
  EXPECT_FALSE(child.Done());
  cancelChild();
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, OnDoneRunsOnceWhenEnded) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> runs = 0;
  auto reg = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnDoneAfterEndRunsAtOnce) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  int runs = 0;
  // The callback runs inside this call, on this thread, so a plain int is enough and the count is
  // already 1 on the next line.
  auto reg = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.Release());
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnDoneRunsWhenParentEnds) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  int runs = 0;
  // OnDone is called on a temporary that is gone after this statement. The callback must still run
  // when the end comes down from the parent through child.
  auto reg = child.WithValue(kNumber, 3).OnDone([&] { ++runs; });
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, DestroyedRegistrationNeverRuns) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int runs = 0;
  {
    auto reg = ctx.OnDone([&] { ++runs; });
  }
  // Adding 10 instead of 1 tells the two callbacks apart on failure: 1 means the destroyed one
  // ran, 10 the released one, 11 both.
  auto reg2 = ctx.OnDone([&] { runs += 10; });
  EXPECT_TRUE(reg2.Release());
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, ReleaseWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::latch started(1);
  std::atomic<bool> finished = false;
  auto reg = ctx.OnDone([&] {
    started.count_down();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::jthread canceller([&] { cancel(); });
  // Without the latch, Release() could come before the callback started and would then return
  // true.
  started.wait();
  // False because the callback had started. The call must also block until it is over; the 20ms
  // sleep gives a premature return time to show up as finished still being false.
  EXPECT_FALSE(reg.Release());
  EXPECT_TRUE(finished);
}

TEST(ContextTest, ThrowingCallbackDoesNotStopTheOthers) {
  auto capture = std::make_shared<log::CaptureSink>();
  log::Logger previous = log::Default();
  log::SetDefault(log::Logger(capture));
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto [child, cancel_child] = ctx.WithCancel();
  int runs = 0;
  auto bad = ctx.OnDone([] { throw std::runtime_error("boom"); });
  auto good = ctx.OnDone([&] { ++runs; });
  cancel();
  // The callbacks run on this thread inside cancel(), so their log records are captured by now.
  // Restoring before the first check keeps the capturing logger out of later tests.
  log::SetDefault(previous);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(child.Done());
  // A callback that threw still counts as started.
  EXPECT_FALSE(bad.Release());
  EXPECT_EQ(capture->WithMessage("context callback failed").size(), 1u);
}

TEST(ContextTest, ConcurrentCancelsRunCallbacksOnce) {
  for (int round = 0; round < 50; ++round) {
    // The 1ms deadline races with four cancels, and either may end the context first. The test
    // therefore checks that it ended and how often the callback ran, not which error it holds.
    auto [ctx, cancel] = Context::Background().WithTimeout(1ms);
    std::atomic<int> runs = 0;
    auto reg = ctx.OnDone([&] { ++runs; });
    {
      // Leaving the inner scope joins the four threads, so every cancel call has returned before
      // the checks.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([&] { cancel(); });
    }
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(runs, 1);
  }
}

TEST(ContextTest, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread t([&] {
    std::this_thread::sleep_for(2ms);
    cancel();
  });
  // There is no time limit here, so a missed wake-up shows as a hanging test, not as a failed
  // check.
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, TheEndErrorsOutliveTheProcessesExit) {
  // A thread that nobody waits for (an object ended on its own thread) may still be cancelling contexts while the
  // process exits and destroys its globals. Under the sanitizers, reading a destroyed sentinel is a reported use
  // after free, which changes the exit code. Run in a fresh process: its only other thread is the one started here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> copying = false;
        std::thread([&copying] {
          for (;;) {
            std::optional<Error> canceled = kCanceled;
            std::optional<Error> deadline = kDeadlineExceeded;
            // The main thread exits only after one full pass, so the copying is known to be under
            // way when the globals are destroyed. std::exit does not unwind this block, which
            // keeps the flag valid for the detached thread.
            copying.store(true);
          }
        }).detach();
        while (!copying.load()) {
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base

/*
 * Exercises timers and tickers on the real clock and the real shared thread. Waits for something
 * to happen are polled or have a generous limit, so a slow machine delays a test rather than
 * failing it. Proving that something does not happen is harder: some tests sleep, others arm a
 * later sentinel timer and rely on the thread running firings in time order. Counters written by
 * callbacks are atomic, since they are read from the test's thread.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/log/capture_sink.h"
#include "base/select.h"
#include "testkit/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;

const Context kBg = Context::Background();

using testkit::Eventually;

TEST(TimerTest, DeliversThroughItsChannel) {
  Timer t(2ms);
  // Bounds the wait, so a timer that fails to fire fails the test instead of hanging it.
  auto [ctx, cancel] = kBg.WithTimeout(5s);
  auto r = t.C().Recv(ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_FALSE(t.Stop());  // already delivered
}

TEST(TimerTest, CanBeASelectCase) {
  Chan<int> never;
  Timer t(2ms);
  RecvCase cn(never);
  RecvCase ct(t.C());
  auto [ctx, cancel] = kBg.WithTimeout(5s);
  // The result is the position of the ready case; nothing is sent to `never`, so only index 1 can
  // win.
  EXPECT_EQ(Select(ctx, cn, ct), 1u);
}

TEST(TimerTest, StoppedTimerNeverFires) {
  std::atomic<int> runs = 0;
  Timer t(30ms, [&] { ++runs; });
  bool stopped = t.Stop();
  std::this_thread::sleep_for(60ms);
  // On a stalled machine the 30 ms may pass before Stop is reached; the count is then not checked.
  if (stopped) {
    EXPECT_EQ(runs, 0);
  }
  // The first Stop disarmed it, and the callback form puts nothing in the channel, so there is
  // nothing left to stop.
  EXPECT_FALSE(t.Stop());

  Timer c(1h);
  EXPECT_TRUE(c.Stop());
  EXPECT_FALSE(c.C().TryRecv().has_value());
}

TEST(TimerTest, StopEmptiesAnUnreadValue) {
  Timer t(1ms);
  // Watches the size without receiving, so the value is still unread when Stop is called.
  ASSERT_TRUE(Eventually([&] { return t.C().Size() == 1; }));
  // True although the timer has fired: an unread value counts as not delivered.
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.C().TryRecv().has_value());
}

TEST(TimerTest, ResetArmsAgain) {
  std::atomic<int> runs = 0;
  Timer t(1h, [&] { ++runs; });
  // The one-hour arming is still pending, so Reset reports that it stopped something.
  EXPECT_TRUE(t.Reset(1ms));
  EXPECT_TRUE(Eventually([&] { return runs == 1; }));
  // Arms a timer that has already fired; if its callback is still finishing, Reset waits for it
  // first.
  t.Reset(1ms);
  EXPECT_TRUE(Eventually([&] { return runs == 2; }));
}

TEST(TimerTest, DestructorWaitsForARunningCallback) {
  std::latch started(1);
  std::atomic<bool> finished = false;
  {
    Timer t(1ms, [&] {
      started.count_down();
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    // Makes sure the callback has begun before the scope ends; a timer destroyed earlier would
    // simply be cancelled and `finished` would stay false.
    started.wait();
  }
  EXPECT_TRUE(finished);
}

TEST(TimerTest, ThrowingCallbackIsLoggedAndTimersGoOn) {
  auto capture = std::make_shared<log::CaptureSink>();
  // The default logger is shared by the whole process, so it is put back after the timers are
  // gone.
  log::Logger previous = log::Default();
  log::SetDefault(log::Logger(capture));
  {
    Timer bad(1ms, [] { throw std::runtime_error("boom"); });
    std::atomic<bool> ran = false;
    // Due after `bad`, so its run shows that the thread outlived the exception and that the record
    // has been written.
    Timer good(3ms, [&] { ran = true; });
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  }
  log::SetDefault(previous);
  auto records = capture->WithMessage("timer callback failed");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].attrs.size(), 1u);
  EXPECT_EQ(records[0].attrs[0].key, "panic");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[0].value), "boom");
}

// True once a timer armed now for `after` has fired. The one timer thread runs firings in time order, so anything
// due before that moment has run by then.
bool FiredAfter(SteadyDuration after) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  Timer sentinel(after, [fired] { *fired = true; });
  return Eventually([&] { return fired->load(); });
}

// A callback that re-arms its own timer (Reset from inside) must not run again once Stop or the destructor returned.
TEST(TimerTest, SelfRearmingCallbackEndsWithStopAndDestructor) {
  for (bool destroy : {false, true}) {
    // The race depends on timing, so each way of ending is tried many times.
    for (int i = 0; i < 50; ++i) {
      auto runs = std::make_shared<std::atomic<int>>(0);
      auto self = std::make_shared<std::atomic<Timer*>>(nullptr);
      // Armed for an hour so that the callback cannot run before `self` is set; the Reset below
      // starts the chain.
      auto timer = std::make_unique<Timer>(1h, [runs, self] {
        ++*runs;
        std::this_thread::sleep_for(100us);  // so that Stop mostly comes while the callback runs
        if (Timer* t = self->load()) t->Reset(1us);
      });
      *self = timer.get();
      timer->Reset(1us);
      // A second run proves that the callback re-armed its own timer.
      ASSERT_TRUE(Eventually([&] { return runs->load() >= 2; }));
      if (destroy) {
        // `self` is cleared only afterwards: a callback in progress may still call Reset during
        // the destructor, which waits for it and undoes that arming.
        timer.reset();
        *self = nullptr;
      } else {
        timer->Stop();
      }
      int after_stop = runs->load();
      // A leftover arming would be due after 1us, well before this sentinel, so it would show in
      // the count.
      ASSERT_TRUE(FiredAfter(1ms));
      ASSERT_EQ(runs->load(), after_stop) << (destroy ? "destructor" : "Stop") << ", iteration " << i;
    }
  }
}

// A ticker also re-queues itself after each callback, so Stop must beat both that and the Reset
// made inside.
TEST(TickerTest, SelfResettingCallbackEndsWithStop) {
  for (int i = 0; i < 50; ++i) {
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto self = std::make_shared<std::atomic<Ticker*>>(nullptr);
    Ticker ticker(1h, [ticks, self] {
      ++*ticks;
      std::this_thread::sleep_for(100us);  // so that Stop mostly comes while the callback runs
      if (Ticker* t = self->load()) t->Reset(1us);
    });
    *self = &ticker;
    ticker.Reset(1us);
    ASSERT_TRUE(Eventually([&] { return ticks->load() >= 2; }));
    ticker.Stop();
    int after_stop = ticks->load();
    ASSERT_TRUE(FiredAfter(1ms));
    *self = nullptr;
    ASSERT_EQ(ticks->load(), after_stop) << "iteration " << i;
  }
}

// A duration too large to add to the clock means "not in this process's lifetime", never "at once".
TEST(TimerTest, HugeDurationNeverFires) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // Had the sum wrapped round to the past, this would fire ahead of the sentinel below.
  Timer timer(SteadyDuration::max(), [fired] { *fired = true; });
  Ticker ticker(SteadyDuration::max());
  ASSERT_TRUE(FiredAfter(1ms));
  EXPECT_FALSE(fired->load());
  EXPECT_FALSE(ticker.C().TryRecv().has_value());
  // Still armed, so there was something to stop.
  EXPECT_TRUE(timer.Stop());
}

TEST(TickerTest, TicksUntilStopped) {
  std::atomic<int> ticks = 0;
  Ticker t(1ms, [&] { ++ticks; });
  ASSERT_TRUE(Eventually([&] { return ticks >= 3; }));
  t.Stop();
  // Read after Stop, as more ticks than the three awaited may have come in.
  int after_stop = ticks;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, after_stop);

  t.Reset(1ms);
  // Two more ticks, not one, show that the period was armed again and not just a single firing.
  EXPECT_TRUE(Eventually([&] { return ticks >= after_stop + 2; }));
}

TEST(TickerTest, ChannelFormDropsTicksForASlowReader) {
  Ticker t(1ms);
  auto [ctx, cancel] = kBg.WithTimeout(5s);
  for (int i = 0; i < 3; ++i) {
    auto r = t.C().Recv(ctx);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
  }
  std::this_thread::sleep_for(10ms);
  // About ten ticks fall due during the sleep, but at most one is held. Zero is accepted too,
  // since the thread may be late.
  EXPECT_LE(t.C().Size(), 1u);
  t.Stop();
  EXPECT_FALSE(t.C().TryRecv().has_value());
  std::this_thread::sleep_for(10ms);
  // The second look, after time for several more periods, catches a tick sent after Stop had
  // emptied the channel.
  EXPECT_FALSE(t.C().TryRecv().has_value());
}

}  // namespace
}  // namespace base

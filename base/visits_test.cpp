#include "base/visits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "base/log/capture_sink.h"
#include "base/log/logger.h"
#include "base/manual_reset_event.h"
#include "base/programming_error.h"
#include "testkit/eventually.h"

namespace base {
namespace {

TEST(VisitsTest, CloseWaitsForOtherThreadsAndRefusesLaterVisits) {
  Visits visits;
  ManualResetEvent inside, release;
  std::atomic<bool> visit_ended = false;
  std::thread visitor([&] {
    auto visit = visits.Enter();
    ASSERT_TRUE(visit);
    EXPECT_TRUE(visits.HereNow());
    inside.Set();
    (void)release.Wait().Recv(Context::Background());
    visit_ended = true;
  });
  (void)inside.Wait().Recv(Context::Background());
  EXPECT_FALSE(visits.HereNow());  // the visit is another thread's
  std::atomic<bool> closed = false;
  std::thread closer([&] {
    visits.Close();
    closed = true;
    EXPECT_TRUE(visit_ended.load());
  });
  // Close is still waiting; once it has shut the door, a new visit is refused.
  ASSERT_TRUE(testkit::Eventually([&] { return !visits.Enter(); }));
  EXPECT_FALSE(closed.load());
  release.Set();
  closer.join();
  visitor.join();
  EXPECT_TRUE(closed.load());
}

// The owner that lets go inside one of its own visits (a callback ended the object's life) learns it, and Close
// does not wait for that visit, which cannot end meanwhile.
TEST(VisitsTest, CloseInsideOwnVisitReturns) {
  Visits visits;
  auto outer = visits.Enter();
  auto inner = visits.Enter();  // a callback that calls back in
  ASSERT_TRUE(outer && inner);
  EXPECT_TRUE(visits.HereNow());
  visits.Close();
  EXPECT_FALSE(visits.Enter());
}

TEST(VisitsTest, CloseIfIdleShutsTheDoorAndSaysWhetherAVisitRuns) {
  Visits idle;
  EXPECT_TRUE(idle.CloseIfIdle());
  EXPECT_FALSE(idle.Enter());
  Visits busy;
  {
    auto visit = busy.Enter();
    EXPECT_FALSE(busy.CloseIfIdle());
    EXPECT_FALSE(busy.Enter());
  }
  busy.Close();  // nothing left to wait for
}

// Two misuses that would otherwise corrupt the count or hang, reported by name in every test program: a visit ended
// on another thread than the one that entered, and two threads that close while each is inside a visit.
TEST(VisitsDeathTest, MisusesAreProgrammingErrors) {
  EXPECT_DEATH(
      {
        Visits visits;
        auto visit = visits.Enter();
        std::thread([v = std::move(visit)] {}).join();
      },
      "programming error: a visit entered on thread [0-9]+ ended on thread [0-9]+");
  EXPECT_DEATH(
      {
        Visits visits;
        std::barrier both_inside(2);
        std::thread other([&] {
          auto visit = visits.Enter();
          both_inside.arrive_and_wait();
          visits.Close();
        });
        auto visit = visits.Enter();
        both_inside.arrive_and_wait();
        visits.Close();
        other.join();
      },
      "programming error: threads [0-9]+ and [0-9]+ closed the same visits at once, each inside a visit");
}

// As a shipped program meets them: reported in the log, and neither leaves the count wrong nor hangs.
TEST(VisitsTest, MisusesInAShippedProgramAreLoggedAndGoOn) {
  auto capture = std::make_shared<log::CaptureSink>();
  const log::Logger previous = log::Default();
  log::SetDefault(log::Logger(capture));
  SetProgrammingErrorsFatal(false);
  Visits visits;
  {
    auto visit = visits.Enter();
    std::thread([v = std::move(visit)] {}).join();
  }
  EXPECT_FALSE(visits.HereNow());  // the entering thread's visit ended with it
  std::barrier both_inside(2);
  std::thread other([&] {
    auto visit = visits.Enter();
    both_inside.arrive_and_wait();
    visits.Close();
  });
  {
    auto visit = visits.Enter();
    both_inside.arrive_and_wait();
    visits.Close();
  }
  other.join();
  SetProgrammingErrorsFatal(true);
  log::SetDefault(previous);
  EXPECT_EQ(capture->WithMessage("programming error").size(), 2u);
}

}  // namespace
}  // namespace base

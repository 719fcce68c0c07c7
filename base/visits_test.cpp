#include "base/visits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/manual_reset_event.h"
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

}  // namespace
}  // namespace base

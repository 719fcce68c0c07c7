/*
 * Checks both ends of a wait: a channel taken before Set ends closed without delivering a value,
 * and Clear installs a new open channel.
 */
#include "base/manual_reset_event.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/select.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ManualResetEvent, SetWakesWaitersAndClearRearms) {
  ManualResetEvent ev;
  EXPECT_FALSE(ev.IsSet());
  auto before = ev.Wait();
  std::jthread setter([&] { ev.Set(); });
  // The time limit turns a lost wake into a failed assertion instead of a hang.
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  auto r = before.Recv(ctx);
  cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());  // closed, not a value
  setter.join();
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.Wait().Closed());

  ev.Clear();
  EXPECT_FALSE(ev.IsSet());
  EXPECT_FALSE(ev.Wait().Closed());
  EXPECT_TRUE(before.Closed());  // an old wait stays woken
  RecvCase<std::monostate> c(ev.Wait());
  auto [short_ctx, cancel2] = Context::Background().WithTimeout(20ms);
  // Nothing closes the new channel, so Select comes back empty once the 20 ms run out.
  EXPECT_FALSE(Select(short_ctx, c).has_value());
  cancel2();
}

}  // namespace
}  // namespace base

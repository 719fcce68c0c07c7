/*
 * Runs Select on real channels, checking the index it returns, the value left in the chosen case
 * and that the other channel loses nothing. Cases that need a blocked Select start a sender,
 * closer or receiver thread, declared after the channels so that it is joined before they go.
 * Timeouts bound most of the waits, so a missed wake-up shows as a failed check instead of a hang.
 */
#include "base/select.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

const Context kBg = Context::Background();

TEST(SelectTest, PicksTheReadyCase) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  ASSERT_TRUE(b.TrySend("ready"));
  RecvCase ca(a);
  RecvCase cb(b);
  auto r = Select(kBg, ca, cb);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(cb.value, "ready");
  EXPECT_FALSE(ca.value.has_value());
  EXPECT_EQ(b.Size(), 0u);
}

TEST(SelectTest, EarlierCaseWinsWhenBothAreReady) {
  Chan<int> a(1);
  Chan<int> b(1);
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_TRUE(b.TrySend(2));
  RecvCase ca(a);
  RecvCase cb(b);
  EXPECT_EQ(Select(kBg, ca, cb), 0u);
  EXPECT_EQ(ca.value, 1);
  EXPECT_EQ(b.Size(), 1u);  // the other case took nothing
}

TEST(SelectTest, WaitsForALaterSend) {
  Chan<int> a(1);
  Chan<int> b;
  // The sleep only makes it likely that Select is already waiting; if the send comes first, it
  // blocks until Select takes 42, with the same outcome.
  std::jthread sender([&] {
    std::this_thread::sleep_for(3ms);
    EXPECT_TRUE(b.Send(kBg, 42).has_value());  // hand-off: returns once Select took it
  });
  RecvCase ca(a);
  RecvCase cb(b);
  auto [ctx, cancel] = kBg.WithTimeout(5s);
  auto r = Select(ctx, ca, cb);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(cb.value, 42);
}

TEST(SelectTest, ClosedChannelIsReadyWithNoValue) {
  Chan<int> a;
  Chan<int> b;
  std::jthread closer([&] {
    std::this_thread::sleep_for(2ms);
    a.Close();
  });
  RecvCase ca(a);
  RecvCase cb(b);
  auto [ctx, cancel] = kBg.WithTimeout(5s);
  EXPECT_EQ(Select(ctx, ca, cb), 0u);
  EXPECT_FALSE(ca.value.has_value());
}

TEST(SelectTest, EndsWithTheContext) {
  Chan<int> a;
  Chan<int> b(1);
  RecvCase ca(a);
  RecvCase cb(b);
  auto [ctx, cancel] = kBg.WithTimeout(3ms);
  auto r = Select(ctx, ca, cb);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  // After Select left, a hand-off sender finds no receiver.
  EXPECT_FALSE(a.TrySend(1));
}

// A hand-off TrySend reports success only when a receiver really takes the value: a Select that has picked a case,
// or has given up with its context, is a receiver on none of its channels any more.
TEST(SelectTest, HandOffTrySendIsTakenOrRefused) {
  for (bool cancel_midway : {false, true}) {
    for (int i = 0; i < 150; ++i) {
      Chan<int> a;
      Chan<int> b;
      auto [ctx, cancel] = kBg.WithTimeout(5s);
      std::atomic<bool> returned = false;
      // A plain bool is enough: the receiver writes it before it ends, and it is read only after
      // join().
      bool picked = false;
      std::jthread receiver([&, ctx = ctx] {
        RecvCase ca(a);
        RecvCase cb(b);
        picked = Select(ctx, ca, cb).has_value();
        returned = true;
      });
      int sent = 0;
      for (int k = 0; !returned; ++k) {
        // The cancel point moves through rounds 0 to 6, so it meets Select at different stages: i
        // = 9 cancels just before the third round of sends (k = 2). Select may already have picked
        // a case by then, so both outcomes are accepted.
        if (cancel_midway && k == i % 7) cancel();
        sent += a.TrySend(1) ? 1 : 0;
        sent += b.TrySend(2) ? 1 : 0;
      }
      receiver.join();
      // One Select takes at most one value, so a sum of 2 would mean both channels accepted a send
      // for the same receiver, and 1 without a pick would mean a lost value.
      ASSERT_EQ(sent, picked ? 1 : 0) << "iteration " << i;
      ASSERT_EQ(a.Size() + b.Size(), 0u) << "iteration " << i;
      ASSERT_FALSE(a.TrySend(3));
      ASSERT_FALSE(b.TrySend(3));
    }
  }
}

TEST(SelectTest, RepeatedSelectsReceiveEverything) {
  Chan<int> a(2);
  Chan<int> b;
  constexpr int kEach = 300;
  std::jthread sa([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(a.Send(kBg, i).has_value());
  });
  std::jthread sb([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(b.Send(kBg, i).has_value());
  });
  int got_a = 0, got_b = 0;
  // Each Select takes one value, so 600 rounds drain both senders. Channel a wins whenever both
  // are ready, yet b still finishes because a runs out after 300.
  while (got_a + got_b < 2 * kEach) {
    RecvCase ca(a);
    RecvCase cb(b);
    auto r = Select(kBg, ca, cb);
    ASSERT_TRUE(r.has_value());
    if (*r == 0) {
      // The count so far is also the next value expected, so a lost, repeated or reordered value
      // fails here.
      EXPECT_EQ(ca.value, got_a++);
    } else {
      EXPECT_EQ(cb.value, got_b++);
    }
  }
  EXPECT_EQ(got_a, kEach);
  EXPECT_EQ(got_b, kEach);
}

}  // namespace
}  // namespace base

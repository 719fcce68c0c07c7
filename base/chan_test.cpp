/*
 * Exercises channels with real threads: hand-off and bounded sends, closing, contexts that end,
 * and non-blocking calls. Short sleeps only give the other thread time to block. Outcomes are
 * checked after a join or from the call's own result, so a slow thread should not make a correct
 * channel fail.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Never ends, so a call given this context blocks until the channel serves it or is closed.
const Context kBg = Context::Background();

// The five-second limit turns a lost wake-up into a test failure instead of a hang. A closed,
// drained channel also yields nullopt, but without a failure.
template <class T>
std::optional<T> MustRecv(const Chan<T>& ch) {
  auto [ctx, cancel] = kBg.WithTimeout(5s);
  auto r = ch.Recv(ctx);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? std::move(*r) : std::nullopt;
}

TEST(ChanTest, HandOffSendWaitsForTheReceiver) {
  Chan<std::string> ch;
  std::atomic<bool> sent = false;
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(kBg, "hello").has_value());
    sent = true;
  });
  // Gives a Send that wrongly returns early the time to show it; a sender that starts late passes
  // as well.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "Send returned before anyone received";
  EXPECT_EQ(MustRecv(ch), "hello");
  // The value is taken before the sender stores `sent`, so the flag is certain only after the
  // join.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, BoundedKeepsOrderAndRefusesWhenFull) {
  Chan<int> ch(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.Send(kBg, i).has_value());
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(MustRecv(ch), 1);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(MustRecv(ch), 2);
  EXPECT_EQ(MustRecv(ch), 3);
  EXPECT_EQ(MustRecv(ch), 4);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(ChanTest, CloseDrainsThenYieldsNothing) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.Send(kBg, 7).has_value());
  ASSERT_TRUE(ch.Send(kBg, 8).has_value());
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(MustRecv(ch), 7);
  EXPECT_EQ(ch.TryRecv(), 8);
  // The end of a closed channel is not used up by the first receiver that sees it.
  for (int i = 0; i < 2; ++i) {
    auto r = ch.Recv(kBg);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(ChanTest, SendOnClosedFails) {
  // Capacity 0 and capacity 2 take separate paths through Send and TrySend.
  for (size_t cap : {0u, 2u}) {
    Chan<int> ch(cap);
    ch.Close();
    auto s = ch.Send(kBg, 1);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(kClosed));
    EXPECT_EQ(s.error().Text(), "send on closed channel");
    EXPECT_FALSE(ch.TrySend(1));
  }
}

// One sender faces a full buffer, one has no receiver, and the receiver has nothing to take. A
// thread that arrives after Close gets the same result as one that was blocked.
TEST(ChanTest, CloseReleasesBlockedSendersAndReceivers) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> handoff;
  Chan<int> empty(1);
  std::jthread s1([&] { EXPECT_TRUE(full.Send(kBg, 2).error().Is(kClosed)); });
  std::jthread s2([&] { EXPECT_TRUE(handoff.Send(kBg, 3).error().Is(kClosed)); });
  std::jthread r1([&] {
    auto r = empty.Recv(kBg);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  });
  std::this_thread::sleep_for(5ms);
  full.Close();
  handoff.Close();
  empty.Close();
  s1.join();
  s2.join();
  r1.join();
  EXPECT_EQ(full.TryRecv(), 1);  // what was in the channel before Close stays
  // Close withdrew the blocked sender's offer, so the 3 whose Send failed must not turn up here.
  EXPECT_FALSE(handoff.TryRecv().has_value());
}

TEST(ChanTest, RecvEndsWithTheContext) {
  Chan<int> ch;
  auto [ctx, cancel] = kBg.WithCancel();
  std::jthread t([&] {
    std::this_thread::sleep_for(3ms);
    cancel();
  });
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kCanceled));

  auto [timed, cancel_timed] = kBg.WithTimeout(3ms);
  auto r2 = ch.Recv(timed);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(kDeadlineExceeded));
}

// With capacity 1 the slot is filled first, so in both rounds the send of 2 has to wait until its
// deadline.
TEST(ChanTest, CancelledSendDeliversNothing) {
  for (size_t cap : {0u, 1u}) {
    Chan<int> ch(cap);
    if (cap == 1) {
      ASSERT_TRUE(ch.TrySend(1));
    }
    auto [ctx, cancel] = kBg.WithTimeout(3ms);
    auto s = ch.Send(ctx, 2);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(kDeadlineExceeded));
    if (cap == 1) {
      EXPECT_EQ(ch.TryRecv(), 1);
    }
    // A hand-off send that gives up must take its offer back, or 2 would still be found here.
    EXPECT_FALSE(ch.TryRecv().has_value()) << "capacity " << cap;
  }
}

TEST(ChanTest, EndedContextFailsEvenWhenReady) {
  Chan<int> ch(1);
  auto [ctx, cancel] = kBg.WithCancel();
  cancel();
  // A ready channel still delivers; a blocked one reports the context.
  ASSERT_TRUE(ch.Send(ctx, 1).has_value());
  // The buffer is full now, so the context decides. This order is that of the bounded path: a
  // hand-off send checks the context before it offers anything.
  EXPECT_TRUE(ch.Send(ctx, 2).error().Is(kCanceled));
  EXPECT_EQ(*ch.Recv(ctx), 1);
  EXPECT_TRUE(ch.Recv(ctx).error().Is(kCanceled));
}

TEST(ChanTest, TrySendOnHandOffNeedsAWaitingReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1));
  std::jthread receiver([&] { EXPECT_EQ(MustRecv(ch), 2); });
  bool sent = false;
  // TrySend succeeds only once the receiver is counted inside Recv, a moment that cannot be seen
  // from here, hence the retries.
  for (int i = 0; i < 5000 && !sent; ++i) {
    sent = ch.TrySend(2);
    if (!sent) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(sent);
  receiver.join();
  // The receiver has left and no select is waiting, so nobody could take the value.
  EXPECT_FALSE(ch.TrySend(3));
}

// Four producers send 500 numbered pairs each to three consumers. Any one consumer must see a
// producer's numbers rise, though it may see gaps where the others took values.
TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  for (size_t cap : {0u, 4u}) {
    Chan<std::pair<int, int>> ch(cap);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(kBg, {p, i}).has_value());
      });
    }
    // Guards `seen`, which the consumers share; the main thread reads it only after joining them.
    std::mutex mu;
    std::vector<std::vector<int>> seen(kProducers);
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        std::map<int, int> last;  // per producer, what this consumer saw last
        for (;;) {
          auto r = ch.Recv(kBg);
          ASSERT_TRUE(r.has_value());
          if (!r->has_value()) return;
          auto [p, i] = **r;
          auto it = last.find(p);
          EXPECT_TRUE(it == last.end() || it->second < i) << "order of producer " << p;
          last[p] = i;
          std::lock_guard lock(mu);
          seen[p].push_back(i);
        }
      });
    }
    // Closing before the producers are done would make their sends fail. Closing afterwards lets
    // the consumers drain what is left and then leave their loops.
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    for (int p = 0; p < kProducers; ++p) {
      // Consumers append in any interleaving, so only the sorted list is comparable. 500 entries
      // equal to 0 to 499 rule out both loss and duplicates.
      std::sort(seen[p].begin(), seen[p].end());
      ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer)) << "capacity " << cap;
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i);
    }
  }
}

TEST(ChanTest, CopiesShareTheChannel) {
  Chan<int> a(1);
  Chan<int> b = a;
  ASSERT_TRUE(a.TrySend(5));
  EXPECT_EQ(b.TryRecv(), 5);
  b.Close();
  EXPECT_TRUE(a.Closed());
}

}  // namespace
}  // namespace base

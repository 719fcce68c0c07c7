// The channel's event queue: arrival order, a full queue that holds the producer back instead of losing events,
// and a stop from inside the handler.
#include "gateway/internal/channel/services/gateway/whatsapp/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/context.h"
#include "pellix/types/events/events.h"
#include "testkit/eventually.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

namespace ev = pellix::events;

// Carries the number as text in the event's single code, where Record reads it back, so the tests
// can compare order.
ev::Event Numbered(int n) { return ev::Event::Make(ev::QR{.Codes = {std::to_string(n)}}); }

class EventQueueTest : public ::testing::Test {
 protected:
  // Runs on the queue's worker while the test thread polls Seen, so both take the lock and Seen
  // returns a copy.
  void Record(const ev::Event& e) {
    std::lock_guard lock(mu_);
    seen_.push_back(e.As<ev::QR>()->Codes.front());
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The end is excluded: Range(0, 3) gives "0", "1", "2", in the same text form that Numbered
  // writes.
  static std::vector<std::string> Range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
    return out;
  }

  std::shared_ptr<base::log::CaptureSink> sink_ = std::make_shared<base::log::CaptureSink>();
  base::log::Logger log_{sink_};
  std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
};

TEST_F(EventQueueTest, HandlesEveryEventInArrivalOrderOnOneWorker) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  EventQueue queue(
      [&](const ev::Event& e) {
        // fetch_add returns the count before the addition, so anything but 0 means another handler
        // call was still running.
        if (inside.fetch_add(1) != 0) overlapped = true;
        Record(e);
        inside.fetch_sub(1);
      },
      log_, 8);
  std::thread producer([&] {
    for (int i = 0; i < 500; ++i) queue.Push(Numbered(i));
  });
  // The join proves only that the last event was queued, not that it was handled, so the result is
  // polled for.
  producer.join();
  ASSERT_TRUE(testkit::Eventually([&] { return Seen().size() == 500; }));
  EXPECT_EQ(Seen(), Range(0, 500));
  EXPECT_FALSE(overlapped.load());
}

TEST_F(EventQueueTest, AFullQueueHoldsTheProducerBackWithOneWarningAndLosesNothing) {
  // The context serves as a gate: each handler call blocks in Wait until release cancels it, and
  // later calls pass straight through.
  auto [released, release] = base::Context::Background().WithCancel();
  EventQueue queue(
      [&](const ev::Event& e) {
        released.Wait();
        Record(e);
      },
      log_, 2);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 6; ++i) {
      queue.Push(Numbered(i));
      ++pushed;
    }
  });
  // One event in the handler, two queued: the fourth push waits.
  ASSERT_TRUE(testkit::Eventually([&] { return pushed.load() == 3 && queue.Pending() == 2; }));
  // Push logs the warning before it starts to wait, so seeing it shows that the fourth push has
  // found the queue full.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return sink_->WithMessage("event queue full: the client waits for the channel's handler").size() == 1; }));
  EXPECT_EQ(pushed.load(), 3);
  release();
  producer.join();
  ASSERT_TRUE(testkit::Eventually([&] { return Seen().size() == 6; }));
  EXPECT_EQ(Seen(), Range(0, 6));
}

TEST_F(EventQueueTest, StopReportsWhatItDidNotHandleAndReleasesAWaitingProducer) {
  auto [entered, enter] = base::Context::Background().WithCancel();
  auto [released, release] = base::Context::Background().WithCancel();
  auto queue = std::make_unique<EventQueue>(
      [&](const ev::Event& e) {
        enter();
        released.Wait();
        Record(e);
      },
      log_, 1);
  queue->Push(Numbered(0));
  // Event 0 must be in the handler first. Then event 1 takes the single slot and event 2 has to
  // wait; otherwise the push of event 1 could block this thread.
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  queue->Push(Numbered(1));
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    queue->Push(Numbered(2));  // waits for room, then learns that the queue stopped
    returned = true;
  });
  ASSERT_TRUE(testkit::Eventually(
      [&] { return !sink_->WithMessage("event queue full: the client waits for the channel's handler").empty(); }));
  // Stop joins the worker, which is held in the handler until release. Called on this thread, it
  // would never return and release would never be reached.
  std::thread stopper([&] { queue->Stop(); });
  // The handler is still blocked here, so no slot was freed by handling: it is Stop that lets the
  // waiting push return.
  ASSERT_TRUE(testkit::Eventually([&] { return returned.load(); }));
  release();
  stopper.join();
  producer.join();
  // Each event ends differently: 0 is handled, 1 is dropped from the queue and counted by Stop,
  // and 2 is refused in Push with a warning of its own.
  EXPECT_EQ(Seen(), Range(0, 1));
  auto dropped = sink_->WithMessage("events not handled: channel closed");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(std::get<uint64_t>(dropped[0].attrs.at(0).value), 1u);
  EXPECT_EQ(sink_->WithMessage("event not handled: channel closed").size(), 1u);
  // The destructor calls Stop a second time; the worker is already joined, so it returns without
  // another warning.
  queue.reset();
}

TEST_F(EventQueueTest, TheHandlerMayDestroyTheQueue) {
  std::shared_ptr<EventQueue> queue;
  std::mutex qmu;  // guards queue
  std::atomic<bool> done{false};
  queue = std::make_shared<EventQueue>(
      [&](const ev::Event&) {
        // The pointer is moved out under the lock but released after it, so the queue's destructor
        // does not run with qmu held.
        std::shared_ptr<EventQueue> last;
        {
          std::lock_guard lock(qmu);
          last = std::move(queue);
        }
        last.reset();  // the worker itself ends the queue
        // The running handler belongs to the worker's own stack, not to the queue object, so its
        // captures can still be used after the queue is gone.
        done = true;
      },
      log_, 4);
  {
    // This copy keeps the queue alive until Push returns, even if the handler has already given up
    // the other pointer.
    std::shared_ptr<EventQueue> q;
    {
      std::lock_guard lock(qmu);
      q = queue;
    }
    q->Push(Numbered(0));
  }
  ASSERT_TRUE(testkit::Eventually([&] { return done.load(); }));
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp

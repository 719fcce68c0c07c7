/*
 * Pins down the in-process mediator on both of its routes: the synchronous Dispatch, which needs
 * no worker, and Publish, which only queues until Start. The fixture's recorders and callbacks
 * append tags to one journal under one mutex, so a test registers them, sends an event and
 * compares the order in which they ran. On the synchronous route the first failure ends the run;
 * on the queued route the remaining handlers and callbacks still get their turn. The last tests
 * cover the queue bound, cancellation and Stop, with atomics and futures in place of the journal
 * where threads race.
 */
#include "gateway/core/services/mediator/internal_mediator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/json/raw.h"
#include "base/log/capture_sink.h"
#include "testkit/eventually.h"

namespace tolm::gateway::core::mediator {
namespace {

// Publish takes the pointer itself, Dispatch a reference. In `*Event("a")` the temporary owner
// lives until the full expression ends, so the event outlasts the synchronous call.
DomainEventPtr Event(const std::string& name) {
  auto ev = std::make_shared<DomainEvent<base::json::RawJson>>();
  ev->Name = name;
  return ev;
}

// Records its calls into a shared journal and answers with a scripted result.
class Recorder final : public DomainEventHandler {
 public:
  Recorder(std::string name, std::string tag, std::shared_ptr<std::vector<std::string>> journal,
           std::shared_ptr<std::mutex> mu)
      : name_(std::move(name)), tag_(std::move(tag)), journal_(std::move(journal)), mu_(std::move(mu)) {}
  std::string EventName() const override { return name_; }
  HandlerCommit Commit() const override { return commit; }
  base::Status Handle(const base::Context&, const DomainEventI&) override {
    std::lock_guard lock(*mu_);
    // Journaled before the scripted outcome, so a handler that fails or throws still shows up as
    // having run.
    journal_->push_back(tag_);
    if (fail) return base::Fail(*fail);
    if (panic) throw std::runtime_error("boom");
    return base::Ok();
  }
  // Tests set these three without taking the mutex, so script a recorder before its event is
  // dispatched or the worker is started.
  std::optional<base::Error> fail;
  bool panic = false;
  HandlerCommit commit = HandlerCommit::kWithRow;

 private:
  std::string name_, tag_;
  std::shared_ptr<std::vector<std::string>> journal_;
  std::shared_ptr<std::mutex> mu_;
};

class InternalMediatorTest : public ::testing::Test {
 protected:
  // Registers with whatever mediator m holds at the moment, in call order, and returns the
  // recorder so that a test can still script its outcome.
  std::shared_ptr<Recorder> handler(const std::string& name, const std::string& tag) {
    auto h = std::make_shared<Recorder>(name, tag, journal, mu);
    m->Register(h);
    return h;
  }
  void observe(const std::string& tag) {
    m->RegisterCallback([this, tag](const base::Context&, const DomainEventI& e) {
      std::lock_guard lock(*mu);
      // The "cb:x" form tells a callback's entry from a handler's bare tag and also shows which
      // event reached it.
      journal->push_back(tag + ":" + e.GetEventName());
    });
  }
  // Returns a copy taken under the lock, so a test may poll it while the worker is still
  // appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(*mu);
    return *journal;
  }

  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  // Declared after journal, mu and logs and so destroyed before them; callbacks made by observe
  // reach the journal and mutex through the fixture.
  std::shared_ptr<ChannelMediator> m = NewChannelMediator(base::log::Logger(logs));
  base::Context ctx;
};

TEST_F(InternalMediatorTest, DispatchRunsHandlersInOrderThenCallbacks) {
  handler("a", "A1");
  // Registered between the two handlers of "a" to show that order is kept per name and that
  // another name's handler stays out.
  handler("b", "B");
  handler("a", "A2");
  observe("cb1");
  observe("cb2");
  ASSERT_TRUE(m->Dispatch(ctx, *Event("a")));
  EXPECT_EQ(seen(), (std::vector<std::string>{"A1", "A2", "cb1:a", "cb2:a"}));

  // A name nobody handles still reaches every callback.
  journal->clear();
  ASSERT_TRUE(m->Dispatch(ctx, *Event("none")));
  EXPECT_EQ(seen(), (std::vector<std::string>{"cb1:none", "cb2:none"}));
}

TEST_F(InternalMediatorTest, HandlersAndCallbacksRunApartForACallerThatCommitsInBetween) {
  handler("a", "A");
  observe("cb");
  ASSERT_TRUE(m->DispatchHandlers(ctx, *Event("a")));
  EXPECT_EQ(seen(), (std::vector<std::string>{"A"}));
  m->RunCallbacks(ctx, *Event("a"));
  EXPECT_EQ(seen(), (std::vector<std::string>{"A", "cb:a"}));
}

TEST_F(InternalMediatorTest, ANameCommitsWithTheRowOnlyWhenEveryHandlerOfItDoes) {
  handler("all", "A1");
  handler("all", "A2");
  handler("mixed", "M1");
  handler("mixed", "M2")->commit = HandlerCommit::kOwn;
  struct Case {
    const char* name;
    bool withRow;
  };
  // "mixed" has one kOwn handler among two, which is enough for false. "nobody" has none, so no
  // handler objects and the answer is true.
  for (const Case& c : {Case{"all", true}, Case{"mixed", false}, Case{"nobody", true}}) {
    EXPECT_EQ(m->CommitsWithRow(c.name), c.withRow) << c.name;
  }
}

TEST_F(InternalMediatorTest, FirstErrorComesBackUnchangedAndStopsTheRest) {
  const base::Error cause = base::Error::New("db down");
  struct Case {
    int failing;  // 0 = first handler, 1 = second
    std::vector<std::string> expected;
  };
  // When A fails, neither B nor the callback runs; when B fails, A has already run and the
  // callback is still skipped.
  for (const Case& c : {Case{0, {"A"}}, Case{1, {"A", "B"}}}) {
    SCOPED_TRACE(c.failing);
    // With the old mediator, the first round's A, still set to fail, would run first in the second
    // round and stop it before B.
    m = NewChannelMediator(base::log::Logger(logs));
    journal->clear();
    auto a = handler("x", "A");
    auto b = handler("x", "B");
    observe("cb");
    (c.failing == 0 ? a : b)->fail = cause;
    auto s = m->Dispatch(ctx, *Event("x"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(cause));  // not wrapped
    EXPECT_EQ(seen(), c.expected);
    // Delivered again, the first handler runs again.
    journal->clear();
    (void)m->Dispatch(ctx, *Event("x"));
    // In the second case A had succeeded and runs again all the same: no progress is kept per
    // handler, so handlers must tolerate repeats.
    EXPECT_EQ(seen().front(), "A");
  }
}

TEST_F(InternalMediatorTest, APanicBecomesAnErrorAndIsLogged) {
  handler("x", "A")->panic = true;
  handler("x", "B");
  observe("cb");
  auto s = m->Dispatch(ctx, *Event("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "handler panicked: boom");
  // A throw ends the dispatch just as a returned error does: B and the callback are not reached.
  EXPECT_EQ(seen(), (std::vector<std::string>{"A"}));
  auto lines = logs->WithMessage("internal mediator: handler panicked");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::kError);
  ASSERT_EQ(lines[0].attrs.size(), 3u);
  EXPECT_EQ(std::get<std::string>(lines[0].attrs[0].value), "x");
  EXPECT_EQ(lines[0].attrs[1].key, "handler");
  // The type name may carry its namespace, so only the class part is looked for.
  EXPECT_NE(std::get<std::string>(lines[0].attrs[1].value).find("Recorder"), std::string::npos);
  EXPECT_EQ(std::get<std::string>(lines[0].attrs[2].value), "boom");
}

TEST_F(InternalMediatorTest, TwiceRegisteredRunsTwiceAndRegisteringInsideAHandlerDoesNotBlock) {
  auto h = std::make_shared<Recorder>("x", "A", journal, mu);
  m->Register(h);
  m->Register(h);
  struct Registering final : DomainEventHandler {
    // A plain pointer, because the mediator will own this handler; a shared one would form a cycle
    // and keep both alive.
    ChannelMediator* m;
    std::shared_ptr<Recorder> next;
    std::string EventName() const override { return "x"; }
    HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }
    base::Status Handle(const base::Context&, const DomainEventI&) override {
      // Runs in the middle of a dispatch. If a lock that Register needs were held across handler
      // calls, this would hang.
      m->Register(next);
      return base::Ok();
    }
  };
  auto reg = std::make_shared<Registering>();
  reg->m = m.get();
  reg->next = std::make_shared<Recorder>("x", "late", journal, mu);
  m->Register(reg);
  ASSERT_TRUE(m->Dispatch(ctx, *Event("x")));
  EXPECT_EQ(seen(), (std::vector<std::string>{"A", "A"}));  // the late one only from the next dispatch
  journal->clear();
  ASSERT_TRUE(m->Dispatch(ctx, *Event("x")));
  // This dispatch registers "late" a second time, which would show only in a third one.
  EXPECT_EQ(seen(), (std::vector<std::string>{"A", "A", "late"}));
}

TEST_F(InternalMediatorTest, WorkerRunsEveryHandlerAndCallbackWhateverFails) {
  handler("x", "A")->fail = base::Error::New("nope");
  handler("x", "B");
  observe("cb");
  m->Start(ctx);
  auto [pubCtx, cancel] = ctx.WithCancel();
  ASSERT_TRUE(m->Publish(pubCtx, Event("x")));
  cancel();  // the handlers get a context that outlives the publisher's
  ASSERT_TRUE(testkit::Eventually([&] { return seen().size() == 3; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"A", "B", "cb:x"}));
  // Publish reported success for the queueing alone; the handler's error surfaces in the log
  // instead.
  auto failed = logs->WithMessage("domain event handler failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(std::get<std::string>(failed[0].attrs[0].value), "x");
  EXPECT_EQ(std::get<base::Error>(failed[0].attrs[1].value).Text(), "nope");
  m->Stop();
}

TEST_F(InternalMediatorTest, QueueHoldsTwoHundredFiftySixThenWaits) {
  for (size_t i = 0; i < kPublishQueueSize; ++i) ASSERT_TRUE(m->Publish(ctx, Event("q")));
  auto [short_ctx, cancel] = ctx.WithCancel();
  // The async policy matters: a deferred task would not start before get(), and wait_for would
  // report deferred instead of timeout.
  auto blocked = std::async(std::launch::async, [&, c = short_ctx] { return m->Publish(c, Event("q")); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  cancel();
  auto s = blocked.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kCanceled));

  // Once the worker runs, a waiting publisher gets in.
  auto waiting = std::async(std::launch::async, [&] { return m->Publish(ctx, Event("q")); });
  std::atomic<int> handled{0};
  observe("cb");
  m->RegisterCallback([&](const base::Context&, const DomainEventI&) { handled++; });
  m->Start(ctx);
  EXPECT_TRUE(waiting.get());
  // 256 queued events plus the one that waited make 257; the cancelled publish never entered the
  // queue.
  ASSERT_TRUE(testkit::Eventually([&] { return handled.load() == 257; }));
  m->Stop();
}

TEST_F(InternalMediatorTest, StopDispatchesWhatIsQueuedThenRefuses) {
  std::atomic<int> handled{0};
  m->RegisterCallback([&](const base::Context&, const DomainEventI&) { handled++; });
  // One hundred events fit in the queue, so no Publish waits although the worker is not running
  // yet.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(m->Publish(ctx, Event("q")));
  m->Start(ctx);
  m->Stop();
  // Read without polling, since Stop must not return before the queue is drained.
  EXPECT_EQ(handled.load(), 100);
  auto s = m->Publish(ctx, Event("late"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "mediator is stopped, dropping event late");
  EXPECT_EQ(handled.load(), 100);
  ASSERT_TRUE(m->Dispatch(ctx, *Event("sync")));  // Dispatch does not depend on the worker
  EXPECT_EQ(handled.load(), 101);
}

TEST_F(InternalMediatorTest, PublishersRacingStopAreNeverAcceptedAndLost) {
  std::atomic<int> handled{0};
  m->RegisterCallback([&](const base::Context&, const DomainEventI&) { handled++; });
  m->Start(ctx);
  std::atomic<int> accepted{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (m->Publish(ctx, Event("r"))) accepted++;
      }
    });
  }
  std::this_thread::yield();
  m->Stop();
  // Taken while publishers may still be calling Publish, so comparing it again after the joins
  // shows that nothing was handled once Stop had returned.
  const int atStop = handled.load();
  for (auto& p : publishers) p.join();
  EXPECT_EQ(handled.load(), atStop);
  // The accepted count is compared only after the joins, because a publisher may have returned
  // from Publish without having counted it yet. How many of the 2000 attempts got in does not
  // matter.
  EXPECT_EQ(atStop, accepted.load());
}

TEST_F(InternalMediatorTest, PublishWaitingOnAFullQueueEndsWhenTheMediatorStops) {
  // Nothing drains the queue while the first handler blocks, so the queue fills and the next publisher waits.
  std::promise<void> release;
  // Shared because the callback waits on it for each event; once released, later waits return at
  // once.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> entered{false};
  m->RegisterCallback([&](const base::Context&, const DomainEventI&) {
    entered = true;
    gate.wait();
  });
  m->Start(ctx);
  ASSERT_TRUE(m->Publish(ctx, Event("first")));
  // Once the callback is entered, "first" has left the queue and all 256 places are free for the
  // fill.
  ASSERT_TRUE(testkit::Eventually([&] { return entered.load(); }));
  for (size_t i = 0; i < kPublishQueueSize; ++i) ASSERT_TRUE(m->Publish(ctx, Event("fill")));
  auto waiting = std::async(std::launch::async, [&] { return m->Publish(ctx, Event("blocked")); });
  // Stop waits for the worker, which the gate still holds, so calling it on this thread before the
  // release would deadlock.
  auto stopping = std::async(std::launch::async, [&] { m->Stop(); });
  release.set_value();
  stopping.get();
  auto s = waiting.get();
  // Either it got in before the end (and was dispatched) or it was refused with one of the stop errors.
  if (!s) {
    // The second text is what a Publish begun after the stop gets; the async task may be scheduled
    // that late.
    EXPECT_TRUE(s.error().Text() == "mediator stopped while publishing event blocked" ||
                s.error().Text() == "mediator is stopped, dropping event blocked")
        << s.error().Text();
  }
}

}  // namespace
}  // namespace tolm::gateway::core::mediator

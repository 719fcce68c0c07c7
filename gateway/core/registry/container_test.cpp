/*
 * Exercises a dependency container from registration to shutdown, mostly by comparing a recorded
 * list of steps with the expected order. Options register constructors, invocations and hooks.
 * Build runs the invocations, which pull in constructors through Get; Start and Stop then drive
 * the hooks, and Run goes through the whole sequence and returns 0 or 1. Two further tests cover
 * the run mode: how its text is parsed, when it is refused, and how its overlay joins the base
 * option.
 */
#include "gateway/core/registry/container.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/core/registry/registry.h"

namespace tolm::gateway::core {
namespace {

using namespace std::chrono_literals;

// Locked because one test polls the steps from a second thread while hooks append to them. The
// final comparisons read steps without the lock, so they belong after that work has ended.
struct Trace {
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
};

struct Store {
  int id;
};
struct Router {
  std::shared_ptr<Store> store;
};
struct Factory {
  std::string kind;
};

TEST(Container, ProvidersRunOnceOnFirstNeedAndInvocationsRunInModuleOrder) {
  Trace trace;
  std::vector<std::string> reports;
  Container c({}, [&](const std::string& line) { reports.push_back(line); });
  c.Apply(Module("core", {
                             [&](Container& k) {
                               // Router is registered before the Store it needs. That works
                               // because the lookup happens when the constructor runs, not when it
                               // is registered.
                               k.Provide<Router>([&](Container& k2) -> base::Result<std::shared_ptr<Router>> {
                                 trace.Add("router");
                                 // Runs Store's constructor in the middle of Router's, which is
                                 // why "store" follows "router" in the expected trace.
                                 auto store = k2.Get<Store>();
                                 if (!store) return base::Fail(store.error());
                                 return std::make_shared<Router>(Router{*store});
                               });
                               k.Provide<Store>([&](Container&) -> base::Result<std::shared_ptr<Store>> {
                                 trace.Add("store");
                                 return std::make_shared<Store>(Store{7});
                               });
                               k.Invoke("first", [&](Container& k2) -> base::Status {
                                 trace.Add("invoke core");
                                 return k2.Get<Router>().has_value() ? base::Ok() : base::Fail(base::Error::New("x"));
                               });
                             },
                         }));
  c.Apply(Module("channel", {[&](Container& k) {
                   k.Invoke("second", [&](Container& k2) -> base::Status {
                     trace.Add("invoke channel");
                     // A second request for Store, after Router's. The trace holds a single
                     // "store" step, so this one is answered without running the constructor
                     // again.
                     EXPECT_EQ((*k2.Get<Store>())->id, 7);
                     return base::Ok();
                   });
                 }}));
  c.Invoke("direct", [&](Container&) -> base::Status {
    trace.Add("invoke direct");
    return base::Ok();
  });
  ASSERT_TRUE(c.Build().has_value());
  // Neither constructor appears before "invoke core": registration alone builds nothing, and the
  // first Get sets off the chain.
  EXPECT_EQ(trace.steps,
            (std::vector<std::string>{"invoke core", "router", "store", "invoke channel", "invoke direct"}));
  // The report names the provided type without its namespace, then the module that registered it.
  // Router comes first because its Provide call does.
  EXPECT_EQ(reports.front(), "PROVIDE\tRouter <= core");
}

TEST(Container, GroupsCollectEveryMemberAndDecorationReplacesTheConstructor) {
  bool real_built = false;
  Container c({}, [](const std::string&) {});
  c.Provide<Factory>([&](Container&) -> base::Result<std::shared_ptr<Factory>> {
    real_built = true;
    return std::make_shared<Factory>(Factory{"real"});
  });
  for (std::string name : {"a", "b"}) {
    // The name is captured by value so that each member keeps its own text; a reference would
    // dangle once the loop iteration ends.
    c.Group<std::string>("controllers", [name](Container&) -> base::Result<std::shared_ptr<std::string>> {
      return std::make_shared<std::string>(name);
    });
  }
  // Registered after the real constructor and before the first Get, so the replacement is in place
  // when Factory is first built and real_built stays false.
  c.Decorate<Factory>([](Container&) -> base::Result<std::shared_ptr<Factory>> {
    return std::make_shared<Factory>(Factory{"test"});
  });
  EXPECT_EQ((*c.Get<Factory>())->kind, "test");
  EXPECT_FALSE(real_built);
  auto group = c.GetGroup<std::string>("controllers");
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->size(), 2u);
  // An unknown group is a successful empty list, while an unknown single type, checked next, is an
  // error.
  EXPECT_TRUE(c.GetGroup<std::string>("none")->empty());
  EXPECT_FALSE(c.Get<Store>().has_value());
}

TEST(Container, BuildFailureRunsNoHook) {
  Trace trace;
  std::vector<std::string> reports;
  Container c({}, [&](const std::string& line) { reports.push_back(line); });
  // This hook has no start action, so it would count as started as soon as the start phase passed
  // it. An empty trace therefore shows that the failed build kept Run from reaching the hooks at
  // all.
  c.Append(Hook{.name = "store", .OnStart = {}, .OnStop = [&](const base::Context&) -> base::Status {
                  trace.Add("store stop");
                  return base::Ok();
                }});
  c.Invoke("listen", [](Container&) -> base::Status {
    // Wrap joins the two texts with ": ", giving the "listen tcp :1: address already in use" that
    // the last report must contain.
    return base::Fail(base::Error::Wrap("listen tcp :1", base::Error::New("address already in use")));
  });
  EXPECT_EQ(c.Run(), 1);
  EXPECT_TRUE(trace.steps.empty());
  EXPECT_NE(reports.back().find("listen tcp :1: address already in use"), std::string::npos);
}

TEST(Container, AnInvocationThatThrowsFailsTheBuild) {
  std::vector<std::string> reports;
  Container c({}, [&](const std::string& line) { reports.push_back(line); });
  bool later = false;
  // The exception must not escape Run: it becomes a build failure carrying the exception's text,
  // and the invocation after it is skipped.
  c.Invoke("register", [](Container&) -> base::Status { throw std::logic_error("pattern conflicts"); });
  c.Invoke("later", [&](Container&) -> base::Status {
    later = true;
    return base::Ok();
  });
  EXPECT_EQ(c.Run(), 1);
  EXPECT_FALSE(later);
  EXPECT_NE(reports.back().find("pattern conflicts"), std::string::npos);
}

TEST(RunMode, AppAddsTheRunModesOverlayAfterTheBase) {
  std::vector<std::string> applied;
  Option base = [&](Container&) { applied.push_back("base"); };
  Overlays overlays{{EnvE2E, [&](Container&) { applied.push_back("e2e overlay"); }}};
  Container c({}, [](const std::string&) {});
  // The map has an entry for e2e alone, so the real mode gets the base option by itself.
  c.Apply(App(EnvReal, base, overlays));
  EXPECT_EQ(applied, (std::vector<std::string>{"base"}));
  applied.clear();
  c.Apply(App(EnvE2E, base, overlays));
  EXPECT_EQ(applied, (std::vector<std::string>{"base", "e2e overlay"}));
}

// Builds a hook that records its start and stop and checks that both contexts carry a deadline.
// The trace is held by reference and must outlive the hook; the name is copied into both actions.
// A failing start is recorded before it fails, so "b start" shows up in a trace even though b did
// not come up.
Hook Recording(Trace& t, std::string name, bool fail_start = false) {
  return Hook{.name = name,
              .OnStart = [&t, name, fail_start](const base::Context& ctx) -> base::Status {
                EXPECT_TRUE(ctx.Deadline().has_value());
                t.Add(name + " start");
                if (fail_start) return base::Fail(base::Error::New(name + " failed"));
                return base::Ok();
              },
              .OnStop = [&t, name](const base::Context& ctx) -> base::Status {
                EXPECT_TRUE(ctx.Deadline().has_value());
                t.Add(name + " stop");
                return base::Ok();
              }};
}

TEST(Container, HooksStartInOrderAndStopInReverseOnShutdown) {
  Trace trace;
  Container c({}, [](const std::string&) {});
  c.Append(Hook{.name = "store", .OnStart = {}, .OnStop = [&](const base::Context&) -> base::Status {
                  trace.Add("store stop");
                  return base::Ok();
                }});
  c.Append(Recording(trace, "mediators"));
  c.Append(Recording(trace, "http"));
  // Run blocks the test's thread until shutdown is requested, so the request has to come from
  // another one.
  std::thread stopper([&] {
    while (true) {
      {
        std::lock_guard lock(trace.mu);
        // Two steps mean both recording hooks have started, since the store hook has no start
        // action to record. The lock ends with the inner block, before the sleep, so that hooks
        // can append in between.
        if (trace.steps.size() == 2) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    (void)c.shutdowner().Shutdown();
  });
  EXPECT_EQ(c.Run(), 0);
  // The thread uses the container and the trace by reference, and destroying a std::thread that is
  // still joinable terminates the program.
  stopper.join();
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"mediators start", "http start", "http stop", "mediators stop",
                                                   "store stop"}));
}

// The stop signal ends before the first stop action runs, while the stop is held by it, and not before.
TEST(Container, TheStopSignalEndsWhenTheStopBeginsBeforeAnyStopAction) {
  Container c({}, [](const std::string&) {});
  const base::Context stopping = c.lifecycle().Stopping();
  // Both flags begin at the opposite of the expected value, so a hook that did not run would fail
  // the test as well.
  std::atomic<bool> endedAtFirstStop{false}, endedAtStart{true};
  c.Append(Hook{.name = "store", .OnStart = [&](const base::Context&) -> base::Status {
                  endedAtStart = stopping.Done();
                  return base::Ok();
                }, .OnStop = {}});
  // Appended last and therefore stopped first, which makes this the earliest stop action that can
  // look at the signal.
  c.Append(Hook{.name = "http", .OnStart = {}, .OnStop = [&](const base::Context&) -> base::Status {
                  endedAtFirstStop = stopping.Done();
                  return base::Ok();
                }});
  ASSERT_TRUE(c.Build());
  ASSERT_TRUE(c.Start());
  EXPECT_FALSE(endedAtStart.load());
  EXPECT_FALSE(stopping.Done());
  ASSERT_TRUE(c.Stop());
  EXPECT_TRUE(endedAtFirstStop.load());
  // Started again, the container has a stop signal of its own.
  ASSERT_TRUE(c.Start());
  // The signal is fetched again because the one taken at the top has already ended with the first
  // stop.
  EXPECT_FALSE(c.lifecycle().Stopping().Done());
  ASSERT_TRUE(c.Stop());
}

TEST(Container, FailedStartRollsBackWhatStarted) {
  Trace trace;
  Container c({}, [](const std::string&) {});
  c.Append(Hook{.name = "store", .OnStart = {}, .OnStop = [&](const base::Context&) -> base::Status {
                  trace.Add("store stop");
                  return base::Ok();
                }});
  c.Append(Recording(trace, "a"));
  c.Append(Recording(trace, "b", true));
  c.Append(Recording(trace, "c"));
  EXPECT_EQ(c.Run(), 1);
  // b failed to start, so it is not stopped, and c was not reached. The store hook has nothing to
  // start but still counts as started, so its stop runs last.
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"a start", "b start", "a stop", "store stop"}));
}

TEST(Container, PhasesFailAtTheirDeadlines) {
  // Shared with the stuck action's thread, which outlives the stop phase for a moment.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Container slow_start({.start = 50ms, .stop = 50ms}, [](const std::string&) {});
  slow_start.Append(Hook{.name = "slow", .OnStart = [&](const base::Context& ctx) -> base::Status {
                           // The action outlasts the 50ms start limit and then returns Ok; Start
                           // must report the exceeded deadline all the same.
                           ctx.Wait();
                           return base::Ok();
                         },
                         .OnStop = {}});
  auto s = slow_start.Start();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded));

  Trace trace;
  Container slow_stop({.start = 1s, .stop = 50ms}, [](const std::string&) {});
  // Appended first, so its stop would come after the stuck one, which uses up the 50ms of the
  // whole phase.
  slow_stop.Append(Hook{.name = "never reached", .OnStart = {}, .OnStop = [&](const base::Context&) -> base::Status {
                          trace.Add("skipped");
                          return base::Ok();
                        }});
  slow_stop.Append(Hook{.name = "stuck", .OnStart = {}, .OnStop = [release](const base::Context&) -> base::Status {
                          while (!*release) std::this_thread::sleep_for(1ms);
                          return base::Ok();
                        }});
  ASSERT_TRUE(slow_stop.Start().has_value());
  auto stopped = slow_stop.Stop();
  *release = true;
  // Checked after the flag is set: a failed ASSERT leaves the test at once, and the stuck thread
  // would otherwise keep looping.
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(base::kDeadlineExceeded));
  EXPECT_TRUE(trace.steps.empty());
}

TEST(RunMode, ParseEnvAndRefuse) {
  EXPECT_EQ(*ParseEnv(""), "real");
  EXPECT_EQ(*ParseEnv("integration"), "integration");
  EXPECT_EQ(*ParseEnv("e2e"), "e2e");
  // Matching is case-sensitive, and the message quotes the text as it was given.
  EXPECT_EQ(ParseEnv("Real").error().Text(), "TOLM_ENV inválido: \"Real\" (válidos: real, integration, e2e)");
  EXPECT_TRUE(Refuse("real", true).has_value());
  EXPECT_TRUE(Refuse("e2e", false).has_value());
  EXPECT_EQ(Refuse("e2e", true).error().Text(),
            "TOLM_ENV=e2e é recusado sob ENVIRONMENT=PRODUCTION — bindings de teste não sobem em produção");
}

}  // namespace
}  // namespace tolm::gateway::core

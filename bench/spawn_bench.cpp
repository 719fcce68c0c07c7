// One million output lines through the spawn layer: the reader keeps draining the child's pipes whatever the
// consumer does, so the child never waits on back-pressure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "desktop/src/platform/process.h"

namespace {

using tolm::desktop::platform::ProcessEvent;
using tolm::desktop::platform::Spawn;

constexpr long kLines = 1'000'000;

// Consumer reads every line as it comes.
void BM_MillionLines(benchmark::State& state) {
  for (auto _ : state) {
    auto spawned = Spawn({.program = TOLM_STANDIN_PATH,
                          .env = {{"STANDIN_LINE_COUNT", std::to_string(kLines)}, {"STANDIN_EXIT_AFTER_MS", "0"}}});
    if (!spawned) {
      state.SkipWithError(spawned.error().Text().c_str());
      return;
    }
    long lines = 0;
    for (;;) {
      auto e = spawned->events.Recv(base::Context::Background());
      if (!e || !*e) break;
      lines += (**e).kind == ProcessEvent::Kind::Stdout;
    }
    if (lines != kLines) state.SkipWithError("lines lost");
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MillionLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Consumer reads nothing until the child has ended: the child's run time shows that it never waited on the
// consumer, and the lines all arrive afterwards.
void BM_MillionLinesWithStalledConsumer(benchmark::State& state) {
  double child_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto spawned = Spawn({.program = TOLM_STANDIN_PATH,
                          .env = {{"STANDIN_LINE_COUNT", std::to_string(kLines)}, {"STANDIN_EXIT_AFTER_MS", "0"}}});
    if (!spawned) {
      state.SkipWithError(spawned.error().Text().c_str());
      return;
    }
    while (spawned->child->Alive()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    child_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long lines = 0;
    for (;;) {
      auto e = spawned->events.Recv(base::Context::Background());
      if (!e || !*e) break;
      lines += (**e).kind == ProcessEvent::Kind::Stdout;
    }
    if (lines != kLines) state.SkipWithError("lines lost");
  }
  state.counters["child_run_s"] = child_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MillionLinesWithStalledConsumer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

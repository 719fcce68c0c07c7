// The cost of a process's first named stack trace (a panic line's), one and eight taken at once: the time until the
// text is there and the growth of the peak resident set. Each run is a fresh process (this program, started again
// with --first-traces N), so that nothing made by an earlier trace is reused. The program carries the chat client and
// its message code, whose debug information, compressed as the shipped build type makes it, is most of the gateway's
// (91 MB of the gateway's 132 MB compressed), so that the figures are close to the gateway's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/tests/first_traces.h"
#include "pellix/client.h"

namespace {

std::string ThisProgram() {
  char path[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

void BM_FirstTrace(benchmark::State& state) {
  const std::string program = ThisProgram();
  double hwm_mb = 0;
  for (auto _ : state) {
    const auto f = base::testing::RunFirstTracesProbe(program, static_cast<int>(state.range(0)));
    if (f.seconds < 0) {
      state.SkipWithError("the probe failed");
      return;
    }
    state.SetIterationTime(f.seconds);
    hwm_mb += static_cast<double>(f.hwm_growth_kb) / 1024;
  }
  state.counters["hwm_growth_MB"] = benchmark::Counter(hwm_mb, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FirstTrace)->ArgName("threads")->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--first-traces") {
    // Kept reachable, so that the linker keeps the whole client in this program.
    volatile auto keep = &pellix::Client::NewClient;
    (void)keep;
    std::fputs(base::testing::FirstTracesLine(base::testing::MeasureFirstTraces(std::atoi(argv[2]))).c_str(), stdout);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

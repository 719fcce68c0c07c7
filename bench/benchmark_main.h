// The entry of a benchmark program that also prints side-by-side rows for bench/ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <string_view>

namespace bench {

// With "--ratios" among the arguments, prints the program's ratio rows and returns their exit code; otherwise runs
// its Google Benchmark cases.
template <class Ratios>
int BenchmarkMain(int argc, char** argv, Ratios&& ratios) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--ratios") return ratios();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

// `first_traces_probe --first-traces N`: N threads name their first stack traces at once in this fresh process; prints
// base/tests/first_traces.h's line.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/tests/first_traces.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--first-traces") {
    std::fputs("usage: first_traces_probe --first-traces N\n", stderr);
    return 2;
  }
  std::fputs(base::testing::FirstTracesLine(base::testing::MeasureFirstTraces(std::atoi(argv[2]))).c_str(), stdout);
  return 0;
}

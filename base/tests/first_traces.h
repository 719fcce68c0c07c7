// The cost of a process's first named stack traces, for the test and the benchmark that measure it. Run in a fresh
// process (one that has named no trace yet): `threads` threads, started and parked first, each take a trace and name
// it at the same moment.
#pragma once

#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/stack_trace.h"

namespace base::testing {

struct FirstTraces {
  double seconds = 0;    // from the start of the naming until every thread has its text
  long hwm_growth_kb = 0;  // the growth of the peak resident set (VmHWM) over the naming
};

// The process's peak resident set in kB.
inline long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

[[gnu::noinline]] inline size_t NameATrace() { return StackTrace::Here().Text().size(); }

inline FirstTraces MeasureFirstTraces(int threads) {
  std::barrier start(threads + 1);
  std::barrier done(threads + 1);
  std::vector<std::thread> namers;
  for (int i = 0; i < threads; ++i) {
    namers.emplace_back([&] {
      // The thread's own allocator arena and stack are made before the measure starts.
      std::string warm(1024, 'x');
      start.arrive_and_wait();
      if (NameATrace() == 0) std::fputs("an empty trace\n", stderr);
      done.arrive_and_wait();
    });
  }
  const long before = PeakResidentKb();
  start.arrive_and_wait();
  const auto began = std::chrono::steady_clock::now();
  done.arrive_and_wait();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  const long after = PeakResidentKb();
  for (auto& t : namers) t.join();
  return {took.count(), after - before};
}

// The probe's output, one line: "seconds <s> hwm_growth_kb <kB>".
inline std::string FirstTracesLine(const FirstTraces& f) {
  return "seconds " + std::to_string(f.seconds) + " hwm_growth_kb " + std::to_string(f.hwm_growth_kb) + "\n";
}

// Runs `program --first-traces <threads>` and reads its line; none (seconds < 0) when it failed.
inline FirstTraces RunFirstTracesProbe(const std::string& program, int threads) {
  FirstTraces out{-1, -1};
  const std::string command = "'" + program + "' --first-traces " + std::to_string(threads);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  double seconds = 0;
  long kb = 0;
  if (std::fscanf(pipe, "seconds %lf hwm_growth_kb %ld", &seconds, &kb) == 2) out = {seconds, kb};
  if (::pclose(pipe) != 0) out = {-1, -1};
  return out;
}

}  // namespace base::testing

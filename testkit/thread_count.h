// The number of threads of this process, as the kernel reports it, for tests that bound how many threads a piece of
// code starts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "testkit/eventually.h"

namespace testkit {

// The "Threads:" line of /proc/self/status; -1 when it cannot be read.
inline int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The thread count to measure against: a first thread is started and joined, so that threads a runtime starts along
// with the first one (a sanitizer's helper) are counted, and the count is read once that thread has left the
// kernel's task list (a joined thread may still be counted for a moment).
inline int SettledThreadBaseline() {
  pid_t tid = 0;
  std::thread([&] { tid = ::gettid(); }).join();
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  EventuallyWithin(std::chrono::seconds(5), [&] {
    struct stat st;
    return ::stat(task.c_str(), &st) != 0;
  });
  return ProcessThreads();
}

}  // namespace testkit

// A program that panics on a named thread, with or without the crash hook installed first, or on a task that the
// shell starts on its task group (with the hook installed, the shell's log on standard error):
//   crash_probe <base dir> hooked|unhooked|task|task-foreign
// The panic is the shell's own, thrown by PanicOnAThread or PanicOnATask; "task-foreign" throws a standard library
// exception from ThrowOnATask instead. Its own terminate handler, installed before the hook, prints "previous handler
// ran" and ends with code 3.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "desktop/src/crash/crash.h"
#include "desktop/src/lib/shell_log.h"

namespace {

// Each keeps a local with a destructor, as real code does: a frame that would be unwound before the report.
[[gnu::noinline]] void PanicOnAThread() {
  const std::string message = "first line\nsecond line";
  throw tolm::desktop::crash::Panic(message);
}
[[gnu::noinline]] void PanicOnATask() {
  const std::string message = "boom on a task";
  throw tolm::desktop::crash::Panic(message);
}
[[gnu::noinline]] void ThrowOnATask() {
  const std::string message = "index 7 past the end";
  throw std::out_of_range(message);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::set_terminate([] {
    std::fputs("previous handler ran\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
  });
  const bool foreign = std::strcmp(argv[2], "task-foreign") == 0;
  if (foreign || std::strcmp(argv[2], "task") == 0) {
    tolm::desktop::crash::install_crash_hook(argv[1]);
    tolm::desktop::log::AddSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    base::TaskGroup tasks(base::Context::Background(), base::TaskGroup::kUncaught);
    tolm::desktop::crash::go_shell_task(tasks, "tolm-daemon readiness", [foreign](const base::Context&) {
      foreign ? ThrowOnATask() : PanicOnATask();
    });
    tasks.Wait();
    return 0;
  }
  if (std::strcmp(argv[2], "hooked") == 0) tolm::desktop::crash::install_crash_hook(argv[1]);
  std::thread t([] {
    pthread_setname_np(pthread_self(), "panicker");
    PanicOnAThread();
  });
  t.join();
  return 0;
}

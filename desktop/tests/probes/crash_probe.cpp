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
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "desktop/src/crash/crash.h"
#include "desktop/src/lib/shell_log.h"

namespace {

[[gnu::noinline]] void PanicOnAThread() { throw tolm::desktop::crash::Panic("first line\nsecond line"); }
[[gnu::noinline]] void PanicOnATask() { throw tolm::desktop::crash::Panic("boom on a task"); }
[[gnu::noinline]] void ThrowOnATask() { throw std::out_of_range("index 7 past the end"); }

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
    base::TaskGroup tasks(base::Context::Background(), tolm::desktop::crash::task_panic_handler());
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

// A program that panics on a named thread, with or without the crash hook installed first, or on a task of a group
// that hands its tasks' failures to the shell's handler (with the hook installed, the shell's log on standard error):
//   crash_probe <base dir> hooked|unhooked|task
// Its own terminate handler, installed before the hook, prints "previous handler ran" and ends with code 3.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "desktop/src/crash/crash.h"
#include "desktop/src/lib/shell_log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::set_terminate([] {
    std::fputs("previous handler ran\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
  });
  if (std::strcmp(argv[2], "task") == 0) {
    tolm::desktop::crash::install_crash_hook(argv[1]);
    tolm::desktop::log::AddSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    base::TaskGroup tasks(base::Context::Background(), tolm::desktop::crash::task_panic_handler());
    tasks.Go("tolm-daemon readiness", [](const base::Context&) { throw tolm::desktop::crash::Panic("boom on a task"); });
    tasks.Wait();
    return 0;
  }
  if (std::strcmp(argv[2], "hooked") == 0) tolm::desktop::crash::install_crash_hook(argv[1]);
  std::thread t([] {
    pthread_setname_np(pthread_self(), "panicker");
    throw tolm::desktop::crash::Panic("first line\nsecond line");
  });
  t.join();
  return 0;
}

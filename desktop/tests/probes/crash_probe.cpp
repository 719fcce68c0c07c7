// A program that panics on a named thread, with or without the crash hook installed first:
//   crash_probe <base dir> hooked|unhooked
// Its own terminate handler, installed before the hook, prints "previous handler ran" and ends with code 3.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "desktop/src/crash/crash.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::set_terminate([] {
    std::fputs("previous handler ran\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
  });
  if (std::strcmp(argv[2], "hooked") == 0) tolm::desktop::crash::install_crash_hook(argv[1]);
  std::thread t([] {
    pthread_setname_np(pthread_self(), "panicker");
    throw tolm::desktop::crash::Panic("first line\nsecond line");
  });
  t.join();
  return 0;
}

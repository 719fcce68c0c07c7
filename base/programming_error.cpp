#include "base/programming_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log/logger.h"

namespace base {
namespace {

// Set once before main by the test programs' initialiser; read from any thread.
std::atomic<bool>& Fatal() {
  static std::atomic<bool> fatal{false};
  return fatal;
}

}  // namespace

bool ProgrammingErrorsFatal() { return Fatal().load(std::memory_order_relaxed); }
void SetProgrammingErrorsFatal(bool fatal) { Fatal().store(fatal, std::memory_order_relaxed); }

void ProgrammingError(std::string_view what) {
  if (ProgrammingErrorsFatal()) {
    // Straight to the standard error: the logger may be what is broken, and the process ends right here.
    std::fprintf(stderr, "programming error: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
  }
  log::Default().Error("programming error", {{"what", std::string(what)}});
}

}  // namespace base

// Linked into test programs only (an object library, so the initialiser is always kept): there a programming error
// ends the process instead of being logged.
#include "base/programming_error.h"

namespace {

const bool kStrict = [] {
  base::SetProgrammingErrorsFatal(true);
  return true;
}();

}  // namespace

/*
 * Rethrows a stored exception to learn its type and text; the pointer must not be null, as
 * std::rethrow_exception requires.
 */
#include "base/exception_text.h"

namespace base {

std::string ExceptionText(const std::exception_ptr& thrown, std::string_view unknown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(unknown);
  }
}

}  // namespace base

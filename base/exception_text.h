// The text of a caught exception, as a recovery point logs or reports it.
#pragma once

#include <exception>
#include <string>

namespace base {

// what() of a std::exception; "unknown exception" for anything else thrown.
std::string ExceptionText(const std::exception_ptr& thrown);

}  // namespace base

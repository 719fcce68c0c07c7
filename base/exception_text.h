// The text of a caught exception, as a recovery point logs or reports it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace base {

// what() of a std::exception; `unknown` for anything else thrown.
std::string ExceptionText(const std::exception_ptr& thrown, std::string_view unknown = "unknown exception");

}  // namespace base

// The unqualified name of a type, as messages and documents show it ("SendTextRequest").
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace base {

namespace detail {
template <class T>
constexpr std::string_view QualifiedName() {
  // g++: "... QualifiedName() [with T = ns::Name; std::string_view = ...]"
  constexpr std::string_view p = __PRETTY_FUNCTION__;
  constexpr size_t start = p.find("T = ") + 4;
  constexpr size_t end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}
}  // namespace detail

// T::kTypeName when the type declares one, otherwise its name without namespaces (template arguments kept).
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (requires { T::kTypeName; }) {
    return std::string_view(T::kTypeName);
  } else {
    constexpr std::string_view q = detail::QualifiedName<T>();
    constexpr size_t angle = q.find('<');
    constexpr std::string_view head = q.substr(0, angle);
    constexpr size_t colons = head.rfind("::");
    return colons == std::string_view::npos ? q : q.substr(colons + 2);
  }
}

// The demangled, fully qualified name of a type known only at run time (typeid of a polymorphic value).
std::string DemangledName(const std::type_info& type);

}  // namespace base

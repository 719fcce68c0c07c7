// Type tests for the value shapes that record tables hold.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace base {

// OptionalOf<std::optional<T>>::type is T.
template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using type = T;
};

// VectorOf<std::vector<T>>::type is T.
template <class T>
struct VectorOf : std::false_type {};
template <class T>
struct VectorOf<std::vector<T>> : std::true_type {
  using type = T;
};

// TextMapOf<std::map<std::string, T>>::type is T.
template <class T>
struct TextMapOf : std::false_type {};
template <class T>
struct TextMapOf<std::map<std::string, T>> : std::true_type {
  using type = T;
};

}  // namespace base

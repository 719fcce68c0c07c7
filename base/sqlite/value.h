// SQL values and the conversion of C++ arguments into them. Arguments are always bound as parameters.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace base::sqlite {

using Blob = std::vector<uint8_t>;
// NULL, INTEGER, REAL, TEXT, BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;
using Args = std::vector<Value>;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

// nullopt/nullptr -> NULL; bool -> 0/1; integers -> INTEGER; floating point -> REAL; strings -> TEXT;
// byte vectors/spans/arrays -> BLOB; optional<T> -> NULL or T.
template <class T>
Value ToValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, std::nullopt_t> || std::is_same_v<D, std::nullptr_t> ||
                       std::is_same_v<D, std::monostate>) {
    return std::monostate{};
  } else if constexpr (std::is_same_v<D, bool>) {
    return int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_unsigned_v<D> && sizeof(D) >= sizeof(int64_t)) {
      // SQLite has no unsigned 64-bit type; a value this large is a caller's mistake.
      if (v > static_cast<D>(std::numeric_limits<int64_t>::max())) {
        throw std::out_of_range("sql argument: unsigned value does not fit in int64");
      }
    }
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, std::string>) {
    return std::string(std::forward<T>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, Blob>) {
    return Blob(std::forward<T>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::span<const uint8_t>>) {
    std::span<const uint8_t> bytes = v;
    return Blob(bytes.begin(), bytes.end());
  } else if constexpr (detail::IsOptional<D>::value) {
    if (!v.has_value()) return std::monostate{};
    return ToValue(*std::forward<T>(v));
  } else {
    static_assert(detail::kAlwaysFalse<D>, "unsupported SQL argument type");
  }
}

}  // namespace base::sqlite

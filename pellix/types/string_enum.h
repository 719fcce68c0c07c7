// Text-valued enumerations: each is a distinct type over a string, holding the named values and whatever else the
// service sends, unchanged (or lower-cased, for the kinds whose decoder folds case).
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/codec.h"

namespace pellix::types {

template <class Tag>
struct StringEnum : std::string {
  StringEnum() = default;
  StringEnum(std::string s) : std::string(std::move(s)) {}                // NOLINT: implicit by design
  StringEnum(const char* s) : std::string(s) {}                           // NOLINT
  StringEnum(std::string_view s) : std::string(s) {}                      // NOLINT
  const std::string& str() const { return *this; }
};

// The text decoder stores the incoming text in lower case and never fails.
template <class Tag>
struct LowerStringEnum : StringEnum<Tag> {
  using StringEnum<Tag>::StringEnum;
  void UnmarshalText(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static_cast<std::string&>(*this) = std::move(lower);
  }
};

}  // namespace pellix::types

template <class Tag>
struct base::json::Codec<pellix::types::StringEnum<Tag>> {
  static base::Status Write(Writer& w, const pellix::types::StringEnum<Tag>& v) { return Codec<std::string>::Write(w, v); }
  static base::Status Read(const Input& in, pellix::types::StringEnum<Tag>& v) {
    return Codec<std::string>::Read(in, static_cast<std::string&>(v));
  }
  static bool IsEmpty(const pellix::types::StringEnum<Tag>& v) { return v.empty(); }
};

template <class Tag>
struct base::json::Codec<pellix::types::LowerStringEnum<Tag>> {
  static base::Status Write(Writer& w, const pellix::types::LowerStringEnum<Tag>& v) {
    return Codec<std::string>::Write(w, v);
  }
  static base::Status Read(const Input& in, pellix::types::LowerStringEnum<Tag>& v) {
    if (in.IsNull()) return base::Ok();
    if (in.kind() != Kind::kString) return Mismatch(in, "string");
    v.UnmarshalText(in.String());
    return base::Ok();
  }
  static bool IsEmpty(const pellix::types::LowerStringEnum<Tag>& v) { return v.empty(); }
};

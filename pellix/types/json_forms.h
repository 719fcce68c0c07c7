// JSON forms that the service's records use beyond plain values: bytes in base64, times and integers as strings.
#pragma once

#include <cstdint>
#include <string>

#include "base/base64.h"
#include "base/json/codec.h"
#include "base/time.h"

namespace pellix::types {

// Bytes held as a string, written in base64 of the given form; null leaves them as they are.
template <base::Base64 Form>
struct EncodedBytes : std::string {
  using std::string::string;
  EncodedBytes(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit by design
};
using StdBase64Bytes = EncodedBytes<base::Base64::kStd>;      // standard alphabet, "=" padded
using URLBase64Bytes = EncodedBytes<base::Base64::kRawURL>;   // URL-safe alphabet, unpadded

// A time written as a JSON string of Unix seconds (or microseconds); the zero time is "0". Reading: "" and "0"
// give the zero time, another non-number fails with "jsontime: <cause>".
template <int64_t UnitsPerSecond>
struct JSONTime : base::Time {
  JSONTime() = default;
  JSONTime(base::Time t) : base::Time(t) {}  // NOLINT: implicit by design
};
using UnixTimeString = JSONTime<1>;
using UnixMicroTimeString = JSONTime<1000000>;

// A signed integer written as a quoted decimal number.
struct StringInt64 {
  int64_t value = 0;
  operator int64_t() const { return value; }  // NOLINT
  friend bool operator==(const StringInt64&, const StringInt64&) = default;
};

namespace detail {
base::Result<base::Time> ParseJSONTime(std::string_view text, int64_t units_per_second);
std::string FormatJSONTime(const base::Time& t, int64_t units_per_second);
}  // namespace detail

}  // namespace pellix::types

template <base::Base64 Form>
struct base::json::Codec<pellix::types::EncodedBytes<Form>> {
  static base::Status Write(Writer& w, const pellix::types::EncodedBytes<Form>& v) {
    w.String(base::Base64Encode(v, Form));
    return base::Ok();
  }
  static base::Status Read(const Input& in, pellix::types::EncodedBytes<Form>& v) {
    if (in.IsNull()) return base::Ok();
    if (in.kind() != Kind::kString) return Mismatch(in, "[]uint8");
    auto bytes = base::Base64Decode(in.String(), Form);
    if (!bytes) return base::Fail(bytes.error());
    static_cast<std::string&>(v) = std::move(*bytes);
    return base::Ok();
  }
  static bool IsEmpty(const pellix::types::EncodedBytes<Form>& v) { return v.empty(); }
};

template <int64_t U>
struct base::json::Codec<pellix::types::JSONTime<U>> {
  static base::Status Write(Writer& w, const pellix::types::JSONTime<U>& v) {
    w.String(pellix::types::detail::FormatJSONTime(v, U));
    return base::Ok();
  }
  static base::Status Read(const Input& in, pellix::types::JSONTime<U>& v) {
    if (in.IsNull()) return base::Ok();
    if (in.kind() != Kind::kString) return Mismatch(in, "string");
    auto t = pellix::types::detail::ParseJSONTime(in.String(), U);
    if (!t) return base::Fail(t.error());
    static_cast<base::Time&>(v) = *t;
    return base::Ok();
  }
  static bool IsEmpty(const pellix::types::JSONTime<U>& v) { return v.IsZero(); }
};

template <>
struct base::json::Codec<pellix::types::StringInt64> {
  static base::Status Write(Writer& w, const pellix::types::StringInt64& v) {
    w.String(std::to_string(v.value));
    return base::Ok();
  }
  static base::Status Read(const Input& in, pellix::types::StringInt64& v);
  static bool IsEmpty(const pellix::types::StringInt64& v) { return v.value == 0; }
};

// How each value type is written to and read from JSON. Records get theirs from record.h.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/json/input.h"
#include "base/json/raw.h"
#include "base/json/writer.h"
#include "base/time.h"
#include "base/uuid.h"

namespace base::json {

// Every codec offers:
//   static Status Write(Writer&, const T&);
//   static Status Read(const Input&, T&);      // JSON null leaves plain values untouched
//   static bool IsEmpty(const T&);             // what Omit::kEmpty leaves out
template <class T>
struct Codec;

template <class T>
concept Codable = requires(Writer& w, const Input& in, const T& c, T& m) {
  { Codec<T>::Write(w, c) } -> std::same_as<Status>;
  { Codec<T>::Read(in, m) } -> std::same_as<Status>;
  { Codec<T>::IsEmpty(c) } -> std::same_as<bool>;
};

// A JSON value of the wrong kind for its target. Decoding goes on after one and reports the first at the end;
// records fill in `field` with the member path ("a.b").
struct TypeMismatch {
  std::string value;  // "string", "number", "number 1.5", ...
  std::string type;   // the target type: "string", "int32", "uuid", ...
  std::string field;
};
// "json: cannot unmarshal <value> into field <field> of type <type>" ("into value" without a field).
Error MismatchError(TypeMismatch mismatch);
inline Status Mismatch(const Input& in, std::string_view type) {
  return Fail(MismatchError({std::string(KindName(in.kind())), std::string(type), {}}));
}

template <>
struct Codec<std::string> {
  static Status Write(Writer& w, const std::string& v) {
    w.String(v);
    return Ok();
  }
  static Status Read(const Input& in, std::string& v) {
    if (in.IsNull()) return Ok();
    if (in.kind() != Kind::kString) return Mismatch(in, "string");
    v = in.String();
    return Ok();
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static Status Write(Writer& w, bool v) {
    w.Bool(v);
    return Ok();
  }
  static Status Read(const Input& in, bool& v) {
    if (in.IsNull()) return Ok();
    if (in.kind() != Kind::kBool) return Mismatch(in, "bool");
    v = in.Text() == "true";
    return Ok();
  }
  static bool IsEmpty(bool v) { return !v; }
};

namespace detail {
template <class T>
constexpr std::string_view IntegerName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
  }
}
}  // namespace detail

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
  static Status Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
    return Ok();
  }
  static Status Read(const Input& in, T& v) {
    if (in.IsNull()) return Ok();
    if (in.kind() != Kind::kNumber) return Mismatch(in, detail::IntegerName<T>());
    const std::string_view text = in.Text();
    T parsed{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Fail(MismatchError({"number " + std::string(text), std::string(detail::IntegerName<T>()), {}}));
    }
    v = parsed;
    return Ok();
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static Status Write(Writer& w, double v) { return w.Double(v); }
  static Status Read(const Input& in, double& v);
  static bool IsEmpty(double v) { return v == 0; }
};

// Always written (a time is never "empty"); JSON null leaves it untouched.
template <>
struct Codec<base::Time> {
  static Status Write(Writer& w, const base::Time& v) { return w.TimeValue(v); }
  static Status Read(const Input& in, base::Time& v);
  static bool IsEmpty(const base::Time&) { return false; }
};

// Always written, the zero UUID too.
template <>
struct Codec<base::Uuid> {
  static Status Write(Writer& w, const base::Uuid& v) {
    w.UuidValue(v);
    return Ok();
  }
  static Status Read(const Input& in, base::Uuid& v);
  static bool IsEmpty(const base::Uuid&) { return false; }
};

// The held fragment compacted; nothing held is written as null. Reading keeps the member's text, null included.
template <>
struct Codec<RawJson> {
  static Status Write(Writer& w, const RawJson& v) {
    if (v.empty()) {
      w.Null();
      return Ok();
    }
    return w.Raw(v.text);
  }
  static Status Read(const Input& in, RawJson& v) {
    v.text = std::string(in.Text());
    return Ok();
  }
  static bool IsEmpty(const RawJson& v) { return v.empty(); }
};

// Absent is written as null and is empty; JSON null makes it absent.
template <class T>
struct Codec<std::optional<T>> {
  static Status Write(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
      return Ok();
    }
    return Codec<T>::Write(w, *v);
  }
  static Status Read(const Input& in, std::optional<T>& v) {
    if (in.IsNull()) {
      v.reset();
      return Ok();
    }
    if (!v) v.emplace();
    return Codec<T>::Read(in, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

namespace detail {
template <class T>
Status WriteArray(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& e : v) {
    if (Status s = Codec<T>::Write(w, e); !s) return s;
  }
  w.EndArray();
  return Ok();
}

// Elements of the wrong kind are skipped and the first such mismatch reported after the rest are read.
template <class T>
Status ReadArray(const Input& in, std::vector<T>& v) {
  if (in.kind() != Kind::kArray) return Mismatch(in, "array");
  v.clear();
  std::optional<Error> mismatch;
  Status s = in.ForEachElement([&](const Input& element) -> Status {
    T& e = v.emplace_back();
    Status r = Codec<T>::Read(element, e);
    if (!r && r.error().template Payload<TypeMismatch>() != nullptr) {
      if (!mismatch) mismatch = r.error();
      return Ok();
    }
    return r;
  });
  if (!s) return s;
  if (mismatch) return Fail(*mismatch);
  return Ok();
}
}  // namespace detail

// A list: written as an array (empty = []); JSON null empties it.
template <class T>
struct Codec<std::vector<T>> {
  static Status Write(Writer& w, const std::vector<T>& v) { return detail::WriteArray(w, v); }
  static Status Read(const Input& in, std::vector<T>& v) {
    if (in.IsNull()) {
      v.clear();
      return Ok();
    }
    return detail::ReadArray(in, v);
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

// A list that may never have been set: absent is written as null, present and empty as []. Omit::kEmpty leaves
// out both.
template <class T>
struct Codec<std::optional<std::vector<T>>> {
  static Status Write(Writer& w, const std::optional<std::vector<T>>& v) {
    if (!v) {
      w.Null();
      return Ok();
    }
    return detail::WriteArray(w, *v);
  }
  static Status Read(const Input& in, std::optional<std::vector<T>>& v) {
    if (in.IsNull()) {
      v.reset();
      return Ok();
    }
    if (in.kind() != Kind::kArray) return Mismatch(in, "array");
    if (!v) v.emplace();
    return detail::ReadArray(in, *v);
  }
  static bool IsEmpty(const std::optional<std::vector<T>>& v) { return !v || v->empty(); }
};

// A map keyed by text: an object with its keys in sorted order (empty = {}); JSON null empties it.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Status Write(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [key, value] : v) {
      w.Key(key);
      if (Status s = Codec<T>::Write(w, value); !s) return s;
    }
    w.EndObject();
    return Ok();
  }
  static Status Read(const Input& in, std::map<std::string, T>& v) {
    v.clear();
    if (in.IsNull()) return Ok();
    if (in.kind() != Kind::kObject) return Mismatch(in, "map");
    return in.ForEachMember([&](std::string_view key, const Input& value) -> Status {
      return Codec<T>::Read(value, v[std::string(key)]);
    });
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

}  // namespace base::json

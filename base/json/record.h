// Records declare their fields once; the table drives JSON encoding and decoding, validation and the API document.
//
//   struct Example {
//     base::Uuid ChannelID;
//     std::optional<std::string> Description;
//     static constexpr auto Fields() {
//       using base::json::Field;
//       return std::tuple{
//           Field{.name = "ChannelID", .key = "channelId", .member = &Example::ChannelID, .rules = "required"},
//           Field{.name = "Description", .key = "description", .member = &Example::Description,
//                 .omit = base::json::Omit::kEmpty},
//       };
//     }
//   };
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/json/input.h"
#include "base/json/raw.h"
#include "base/json/writer.h"

namespace base::json {

enum class Omit { kNever, kEmpty };  // kEmpty: the member is left out when its value is empty or absent

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;

  std::string_view name;           // the field's name, e.g. "ChannelID"
  std::string_view key;            // JSON key, or the parameter / query / header / cookie name
  M R::*member;
  Omit omit = Omit::kNever;
  std::string_view from = "body";  // body | param | query | header | cookie
  std::string_view rules = {};     // declarative validation rules, e.g. "required,uuid"
  std::string_view example = {};
  // For the API document only: the format of a text value whose type does not tell it (a time kept as text is
  // "date-time").
  std::string_view format = {};

  // Only body fields are JSON members.
  constexpr bool InBody() const { return from == "body"; }
};

// Also usable where designated initialisers read badly.
template <class R, class M>
constexpr Field<R, M> MakeField(std::string_view name, std::string_view key, M R::*member, Omit omit = Omit::kNever,
                                std::string_view from = "body", std::string_view rules = {},
                                std::string_view example = {}) {
  return Field<R, M>{name, key, member, omit, from, rules, example, {}};
}

template <class T>
concept Record = requires { std::tuple_size<decltype(T::Fields())>::value; };

namespace detail {
// The field table of a record type, evaluated once at compile time rather than rebuilt on every use.
template <Record T>
inline constexpr auto kFields = T::Fields();
}  // namespace detail

// fn(const Field<T, M>&) for every field in declaration order.
template <Record T, class F>
constexpr void ForEachField(F&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, detail::kFields<T>);
}

// fn(const Field<T, M>&, M& or const M&) for every field of a record value in declaration order.
template <class T, class F>
  requires Record<std::remove_const_t<T>>
constexpr void ForEachField(T& record, F&& fn) {
  ForEachField<std::remove_const_t<T>>([&](const auto& field) { fn(field, record.*(field.member)); });
}

namespace detail {
// Puts the member's key in front of the path of a mismatch found below it.
Error PrefixField(const Error& error, std::string_view key);

// Every field's key as Writer::QuotedKey takes it (',' then the key quoted and ':'), in declaration order; built
// once per record type.
template <Record T>
const auto& QuotedKeys() {
  static const auto keys = [] {
    std::array<std::string, std::tuple_size_v<decltype(T::Fields())>> out;
    size_t i = 0;
    ForEachField<T>([&](const auto& field) { out[i++] = "," + Quoted(field.key) + ":"; });
    return out;
  }();
  return keys;
}
}  // namespace detail

// A record is an object with its body fields in declaration order. Reading matches keys exactly, ignores unknown
// members, leaves fields without a member (or with null) as they are, and reports the first type mismatch after
// reading the rest.
template <Record T>
struct Codec<T> {
  static Status Write(Writer& w, const T& v) {
    const auto& keys = detail::QuotedKeys<T>();
    w.BeginObject();
    Status status = Ok();
    size_t index = 0;
    ForEachField<T>([&](const auto& field) {
      const std::string& key = keys[index++];
      if (!status || !field.InBody()) return;
      using M = typename std::remove_cvref_t<decltype(field)>::Member;
      const M& value = v.*(field.member);
      if (field.omit == Omit::kEmpty && Codec<M>::IsEmpty(value)) return;
      w.QuotedKey(key);
      status = Codec<M>::Write(w, value);
    });
    if (!status) return status;
    w.EndObject();
    return Ok();
  }

  static Status Read(const Input& in, T& v) {
    if (in.IsNull()) return Ok();
    if (in.kind() != Kind::kObject) return Mismatch(in, "object");
    std::optional<Error> mismatch;
    Status s = in.ForEachMember([&](std::string_view key, const Input& value) -> Status {
      Status r = Ok();
      ForEachField<T>([&](const auto& field) {
        if (!field.InBody() || field.key != key) return;
        using M = typename std::remove_cvref_t<decltype(field)>::Member;
        r = Codec<M>::Read(value, v.*(field.member));
        if (!r && r.error().template Payload<TypeMismatch>() != nullptr) {
          if (!mismatch) mismatch = detail::PrefixField(r.error(), key);
          r = Ok();
        }
      });
      return r;
    });
    if (!s) return s;
    if (mismatch) return Fail(*mismatch);
    return Ok();
  }

  static bool IsEmpty(const T&) { return false; }
};

namespace detail {
// About the room a member takes in JSON: text by its length, other values a little.
template <class M>
size_t MemberSizeHint(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return v.size() + 2;
  } else if constexpr (std::is_same_v<M, RawJson>) {
    return v.text.size();
  } else {
    return 24;
  }
}

// About the length of a value's JSON text, so that writing it grows the output once or not at all.
template <class T>
size_t SizeHint(const T& value) {
  size_t n = 2;
  if constexpr (Record<T>) {
    ForEachField(value, [&](const auto& field, const auto& member) {
      if (field.InBody()) n += field.key.size() + 4 + MemberSizeHint(member);
    });
  }
  return n + n / 8;  // some room for escapes
}
}  // namespace detail

// Compact canonical JSON, no line break at the end.
template <class T>
Result<std::string> Marshal(const T& value) {
  std::string out;
  // Most documents are records of a few hundred bytes; a larger record's text members say about how large.
  out.reserve(std::max<size_t>(256, detail::SizeHint(value)));
  Writer w(out);
  if (Status s = Codec<T>::Write(w, value); !s) return Fail(s.error());
  return out;
}

// Standard decoding into out: syntax errors first ("unexpected end of JSON input" for no input), then the codecs.
template <class T>
Status Unmarshal(std::string_view json, T& out) {
  Result<std::string> compact = Compact(json);
  if (!compact) return Fail(compact.error());
  return Codec<T>::Read(Input::FromCompact(*compact), out);
}

}  // namespace base::json

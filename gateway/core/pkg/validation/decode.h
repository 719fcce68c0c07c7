// DecodeRequest: fills a request record from the body, the route's path values, the query, cookies and headers as
// its field table says (`from`, with `key` as the JSON key or the parameter name), then validates it.
#pragma once

#include <charconv>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json/record.h"
#include "base/traits.h"
#include "gateway/core/pkg/httputil/request.h"
#include "gateway/core/pkg/validation/validate.h"

namespace tolm::gateway::core::validation {

namespace detail {

// The first JSON value of the body as an object of raw member texts (a repeated key counts with its last value;
// null counts as {}). Errors: "invalid request body: <description>", "EOF" for an empty body.
base::Result<boost::json::object> ReadBodyObject(std::string_view body);
base::Error InvalidField(std::string_view key, const base::Error& cause);
// The text of a path value, query parameter, cookie or header, by `from`; empty when absent.
std::string SourceText(const Request& req, std::string_view from, std::string_view name);
std::optional<bool> ParseBool(std::string_view s);

// Wherever v holds a record of type M (at any depth of lists, maps and optional values), renames each member to
// the JSON key of the field it stands for: the field whose key equals it, else the one whose key equals it without
// regard to ASCII letter case. Two members that come to one key count in order, the last one winning.
template <class M>
void FoldRecordKeys(boost::json::value& v) {
  if constexpr (base::OptionalOf<M>::value) {
    FoldRecordKeys<typename base::OptionalOf<M>::type>(v);
  } else if constexpr (base::VectorOf<M>::value) {
    if (auto* a = v.if_array()) {
      for (auto& e : *a) FoldRecordKeys<typename base::VectorOf<M>::type>(e);
    }
  } else if constexpr (base::TextMapOf<M>::value) {
    if (auto* o = v.if_object()) {
      for (auto& member : *o) FoldRecordKeys<typename base::TextMapOf<M>::type>(member.value());
    }
  } else if constexpr (base::json::Record<M>) {
    auto* o = v.if_object();
    if (o == nullptr) return;
    boost::json::object folded;
    for (auto& member : *o) {
      std::string_view key = member.key();
      bool found = false;
      const auto take = [&](const auto& field) {
        using Member = typename std::remove_cvref_t<decltype(field)>::Member;
        FoldRecordKeys<Member>(member.value());
        key = field.key;
        found = true;
      };
      base::json::ForEachField<M>([&](const auto& field) {
        if (!found && field.InBody() && field.key == key) take(field);
      });
      base::json::ForEachField<M>([&](const auto& field) {
        if (!found && field.InBody() && EqualFold(field.key, key)) take(field);
      });
      folded[key] = std::move(member.value());
    }
    *o = std::move(folded);
  }
}

// Stores a non-empty outside text into a field by the field's type; a text that does not convert is dropped.
template <class M>
void StoreText(M& member, const std::string& text) {
  if constexpr (std::same_as<M, std::string>) {
    member = text;
  } else if constexpr (std::same_as<M, bool>) {
    if (auto b = ParseBool(text)) member = *b;
  } else if constexpr (std::is_integral_v<M>) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    M value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc() && end == s.data() + s.size()) member = value;
  } else if constexpr (std::is_floating_point_v<M>) {
    M value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) member = value;
  }
}

}  // namespace detail

template <base::json::Record T>
bool HasBodyFields() {
  bool any = false;
  base::json::ForEachField<T>([&](const auto& field) { any = any || field.InBody(); });
  return any;
}

template <base::json::Record T>
base::Result<T> DecodeRequest(const Request& req) {
  T record{};
  if (HasBodyFields<T>()) {
    auto object = detail::ReadBodyObject(req.body);
    if (!object) return base::Fail(object.error());
    std::optional<base::Error> failure;
    base::json::ForEachField(record, [&](const auto& field, auto& member) {
      if (failure || !field.InBody()) return;
      const boost::json::value* raw = object->if_contains(field.key);
      if (raw == nullptr) return;
      using M = std::remove_cvref_t<decltype(member)>;
      M value{};
      // The body's own keys match exactly (above); those of the records inside a field's value ignore case.
      boost::json::value folded = *raw;
      detail::FoldRecordKeys<M>(folded);
      base::Status s = base::json::Codec<M>::Read(base::json::Input(folded), value);
      if (!s) {
        failure = detail::InvalidField(field.key, s.error());
        return;
      }
      member = std::move(value);
    });
    if (failure) return base::Fail(*failure);
  }
  base::json::ForEachField(record, [&](const auto& field, auto& member) {
    if (field.InBody()) return;
    const std::string text = detail::SourceText(req, field.from, field.key.empty() ? field.name : field.key);
    if (!text.empty()) detail::StoreText(member, text);
  });
  if (base::Status s = Validate(record); !s) return base::Fail(s.error());
  return record;
}

}  // namespace tolm::gateway::core::validation

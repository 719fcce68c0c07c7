// DecodeRequest: fills a request record from the body, the route's path values, the query, cookies and headers as
// its field table says (`from`, with `key` as the JSON key or the parameter name), then validates it.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/compact_first.h"
#include "base/json/number.h"
#include "base/json/record.h"
#include "base/traits.h"
#include "gateway/core/pkg/httputil/request.h"
#include "gateway/core/pkg/validation/validate.h"

namespace tolm::gateway::core::validation {

namespace detail {

// The first JSON value of a body, compacted, and the text of each of its members (views into `text`; a repeated key
// counts with its last value; null counts as {}). Decoding reads the members' text itself, never a parsed tree, so
// a text field costs one copy of its bytes and a number keeps its digits until its field's type reads them.
struct BodyObject {
  std::string text;
  std::map<std::string, std::string_view, std::less<>> members;

  BodyObject() = default;
  BodyObject(const BodyObject&) = delete;  // the views point into text
  BodyObject& operator=(const BodyObject&) = delete;
};
// Errors: "invalid request body: <description>", "EOF" for an empty body.
base::Status ReadBodyObject(std::string_view body, BodyObject& out);
base::Error InvalidField(std::string_view key, const base::Error& cause);
// The text of a path value, query parameter, cookie or header, by `from`; empty when absent.
std::string SourceText(const Request& req, std::string_view from, std::string_view name);
std::optional<bool> ParseBool(std::string_view s);

// Whether a value of type M holds a record anywhere (inside lists, maps and optional values): only those have keys
// to fold.
template <class M>
constexpr bool HoldsRecord() {
  if constexpr (base::OptionalOf<M>::value) {
    return HoldsRecord<typename base::OptionalOf<M>::type>();
  } else if constexpr (base::VectorOf<M>::value) {
    return HoldsRecord<typename base::VectorOf<M>::type>();
  } else if constexpr (base::TextMapOf<M>::value) {
    return HoldsRecord<typename base::TextMapOf<M>::type>();
  } else {
    return base::json::Record<M>;
  }
}

// Appends the compact value `in` with each member of a record of type M inside it (at any depth of lists, maps and
// optional values) renamed to the JSON key of the field it stands for: the field whose key equals it, else the one
// whose key equals it without regard to ASCII letter case. Two members that come to one key keep the place of the
// first and the value of the last. Everything else is copied as it stands, numbers with their digits.
template <class M>
void AppendFoldedKeys(std::string& out, const base::json::Input& in) {
  using base::json::Input;
  using base::json::Kind;
  if constexpr (base::OptionalOf<M>::value) {
    AppendFoldedKeys<typename base::OptionalOf<M>::type>(out, in);
  } else if constexpr (base::VectorOf<M>::value) {
    if (in.kind() != Kind::kArray) {
      out += in.Text();
      return;
    }
    out += '[';
    bool first = true;
    (void)in.ForEachElement([&](const Input& e) {
      if (!first) out += ',';
      first = false;
      AppendFoldedKeys<typename base::VectorOf<M>::type>(out, e);
      return base::Ok();
    });
    out += ']';
  } else if constexpr (base::TextMapOf<M>::value) {
    if (in.kind() != Kind::kObject) {
      out += in.Text();
      return;
    }
    out += '{';
    bool first = true;
    (void)in.ForEachMember([&](std::string_view key, const Input& value) {
      if (!first) out += ',';
      first = false;
      base::json::AppendQuoted(out, key);
      out += ':';
      AppendFoldedKeys<typename base::TextMapOf<M>::type>(out, value);
      return base::Ok();
    });
    out += '}';
  } else if constexpr (base::json::Record<M>) {
    if (in.kind() != Kind::kObject) {
      out += in.Text();
      return;
    }
    std::vector<std::pair<std::string, std::string>> members;  // folded key, folded value; in first-seen order
    (void)in.ForEachMember([&](std::string_view key, const Input& value) {
      std::string target(key);
      std::string folded;
      bool found = false;
      const auto take = [&](const auto& field) {
        using Member = typename std::remove_cvref_t<decltype(field)>::Member;
        AppendFoldedKeys<Member>(folded, value);
        target = field.key;
        found = true;
      };
      base::json::ForEachField<M>([&](const auto& field) {
        if (!found && field.InBody() && field.key == key) take(field);
      });
      base::json::ForEachField<M>([&](const auto& field) {
        if (!found && field.InBody() && EqualFold(field.key, key)) take(field);
      });
      if (!found) folded = value.Text();
      auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == target; });
      if (same != members.end()) {
        same->second = std::move(folded);
      } else {
        members.emplace_back(std::move(target), std::move(folded));
      }
      return base::Ok();
    });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      base::json::AppendQuoted(out, members[i].first);
      out += ':';
      out += members[i].second;
    }
    out += '}';
  } else {
    out += in.Text();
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
    if (std::optional<double> value = base::json::ParseDouble(text)) member = static_cast<M>(*value);
  }
}

}  // namespace detail

// What a request record's optional `std::optional<WrongForm> CheckBodyForm() const` finds: the body field (its
// JSON key) whose decoded value the gateway cannot carry on, and why. It runs once the body fields are decoded,
// before anything else is read.
struct WrongForm {
  std::string_view key;
  base::Error error;
};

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
    detail::BodyObject body;
    if (base::Status s = detail::ReadBodyObject(req.body, body); !s) return base::Fail(s.error());
    std::optional<base::Error> failure;
    base::json::ForEachField(record, [&](const auto& field, auto& member) {
      if (failure || !field.InBody()) return;
      const auto raw = body.members.find(field.key);
      if (raw == body.members.end()) return;
      using M = std::remove_cvref_t<decltype(member)>;
      M value{};
      base::Status s = base::Ok();
      if constexpr (detail::HoldsRecord<M>()) {
        // The body's own keys match exactly (above); those of the records inside a field's value ignore case.
        std::string folded;
        detail::AppendFoldedKeys<M>(folded, base::json::Input::FromCompact(raw->second));
        s = base::json::Codec<M>::Read(base::json::Input::FromCompact(folded), value);
      } else {
        s = base::json::Codec<M>::Read(base::json::Input::FromCompact(raw->second), value);
      }
      if (!s) {
        failure = detail::InvalidField(field.key, s.error());
        return;
      }
      member = std::move(value);
    });
    if (failure) return base::Fail(*failure);
    // Values of the right JSON type that the gateway still cannot carry on are of the wrong form all the same.
    if constexpr (requires { record.CheckBodyForm(); }) {
      if (std::optional<WrongForm> wrong = record.CheckBodyForm()) {
        return base::Fail(detail::InvalidField(wrong->key, wrong->error));
      }
    }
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

// DecodeRequest: fills a request record from the body, the route's path values, the query, cookies and headers as
// its field table says (`from`, with `key` as the JSON key or the parameter name), then validates it.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json/compact_first.h"
#include "base/json/number.h"
#include "base/json/record.h"
#include "base/traits.h"
#include "gateway/core/pkg/httputil/request.h"
#include "gateway/core/pkg/validation/validate.h"

namespace tolm::gateway::core::validation {

namespace detail {

// Counts the members and elements that a decode goes through, and ends the decode once the request's context has
// ended: a body of many keys can take long enough to outlast the client that sent it.
class DecodeProgress {
 public:
  explicit DecodeProgress(const base::Context& ctx) : ctx_(ctx) {}

  // Ok, or the context's error once it has ended; the context is looked at once every kCheckEvery steps, as that
  // costs a lock where a step costs a few comparisons.
  base::Status Step() {
    if (++steps_ % kCheckEvery != 0) return base::Ok();
    if (std::optional<base::Error> err = ctx_.Err()) return base::Fail(base::Error::Wrap("decode request body", *err));
    return base::Ok();
  }

  static constexpr uint64_t kCheckEvery = 1024;

 private:
  const base::Context& ctx_;
  uint64_t steps_ = 0;
};

// The first JSON value of a body, compacted, and the text of each of its members that a body field names (views
// into `text`; a repeated key counts with its last value; null counts as {}). Decoding reads the members' text
// itself, never a parsed tree, so a text field costs one copy of its bytes and a number keeps its digits until its
// field's type reads them.
struct BodyObject {
  std::string text;
  std::map<std::string, std::string_view, std::less<>> members;

  BodyObject() = default;
  BodyObject(const BodyObject&) = delete;  // the views point into text
  BodyObject& operator=(const BodyObject&) = delete;
};
// Keeps only the members whose key is one of `keys`: no other is ever looked up. Errors: "invalid request body:
// <description>", "EOF" for an empty body; the progress's error once the request has ended.
base::Status ReadBodyObject(std::string_view body, std::span<const std::string_view> keys, DecodeProgress& progress,
                            BodyObject& out);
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

template <base::json::Record M>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(M::Fields())>;

// The position in M's field table of the body field that a member's key stands for: the one whose key equals it,
// else the first whose key equals it without regard to ASCII letter case; nullopt for a key of no field.
template <base::json::Record M>
std::optional<size_t> FieldFor(std::string_view key) {
  std::optional<size_t> exact, folded;
  size_t i = 0;
  base::json::ForEachField<M>([&](const auto& field) {
    const size_t at = i++;
    if (exact || !field.InBody()) return;
    if (field.key == key) {
      exact = at;
    } else if (!folded && EqualFold(field.key, key)) {
      folded = at;
    }
  });
  return exact ? exact : folded;
}

// Appends the compact value `in` with each member of a record of type M inside it (at any depth of lists, maps and
// optional values) renamed to the JSON key of the field it stands for (FieldFor); a member that stands for no field
// is left out, as reading the record would ignore it. Members that come to one field are all kept, in order.
// Everything else is copied as it stands, numbers with their digits. The work is
// linear in the value: a record's members are matched against its own field table, never against each other.
template <class M>
base::Status AppendFoldedKeys(std::string& out, const base::json::Input& in, DecodeProgress& progress) {
  using base::json::Input;
  using base::json::Kind;
  if constexpr (base::OptionalOf<M>::value) {
    return AppendFoldedKeys<typename base::OptionalOf<M>::type>(out, in, progress);
  } else if constexpr (base::VectorOf<M>::value) {
    if (in.kind() != Kind::kArray) {
      out += in.Text();
      return base::Ok();
    }
    out += '[';
    bool first = true;
    base::Status s = in.ForEachElement([&](const Input& e) {
      if (base::Status p = progress.Step(); !p) return p;
      if (!first) out += ',';
      first = false;
      return AppendFoldedKeys<typename base::VectorOf<M>::type>(out, e, progress);
    });
    out += ']';
    return s;
  } else if constexpr (base::TextMapOf<M>::value) {
    if (in.kind() != Kind::kObject) {
      out += in.Text();
      return base::Ok();
    }
    out += '{';
    bool first = true;
    base::Status s = in.ForEachMember([&](std::string_view key, const Input& value) {
      if (base::Status p = progress.Step(); !p) return p;
      if (!first) out += ',';
      first = false;
      base::json::AppendQuoted(out, key);
      out += ':';
      return AppendFoldedKeys<typename base::TextMapOf<M>::type>(out, value, progress);
    });
    out += '}';
    return s;
  } else if constexpr (base::json::Record<M>) {
    if (in.kind() != Kind::kObject) {
      out += in.Text();
      return base::Ok();
    }
    // Every member of a field is kept, in the body's order, so that the record's reader applies them in turn as it
    // does to its own keys (a later null leaves an earlier value, an earlier value of the wrong type still fails).
    const auto& keys = base::json::detail::QuotedKeys<M>();  // ',' then the quoted key and ':'
    out += '{';
    bool first = true;
    base::Status s = in.ForEachMember([&](std::string_view key, const Input& value) -> base::Status {
      if (base::Status p = progress.Step(); !p) return p;
      const std::optional<size_t> at = FieldFor<M>(key);
      if (!at) return base::Ok();
      out.append(keys[*at], first ? 1 : 0);
      first = false;
      base::Status r = base::Ok();
      size_t i = 0;
      base::json::ForEachField<M>([&](const auto& field) {
        if (i++ != *at) return;
        r = AppendFoldedKeys<typename std::remove_cvref_t<decltype(field)>::Member>(out, value, progress);
      });
      return r;
    });
    out += '}';
    if (!s) return s;
    return base::Ok();
  } else {
    out += in.Text();
    return base::Ok();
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
    detail::DecodeProgress progress(req.ctx);
    std::array<std::string_view, detail::kFieldCount<T>> keys{};
    size_t body_fields = 0;
    base::json::ForEachField<T>([&](const auto& field) {
      if (field.InBody()) keys[body_fields++] = field.key;
    });
    detail::BodyObject body;
    if (base::Status s = detail::ReadBodyObject(req.body, std::span(keys.data(), body_fields), progress, body); !s) {
      return base::Fail(s.error());
    }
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
        s = detail::AppendFoldedKeys<M>(folded, base::json::Input::FromCompact(raw->second), progress);
        if (!s) {
          failure = s.error();  // the request has ended: not the field's fault
          return;
        }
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

// The declarative validator: each record's field table names its rules ("required,uuid", "omitempty,min=1,max=100",
// "required,min=1,dive"), and Validate checks a record against them, field by field in declaration order, nested
// records and list elements in place, at most one failure per field.
//
// Lists that must tell "absent" from "empty" (so that "required" passes on []) are std::optional<std::vector<T>>.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json/raw.h"
#include "base/json/record.h"
#include "base/time.h"
#include "base/traits.h"
#include "base/type_name.h"
#include "base/uuid.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/pkg/validation/field_error.h"

namespace tolm::gateway::core::validation {

struct Rule {
  std::string_view tag;
  std::string_view param;  // the text after '=', empty when none
};
// Splits "a,b=c" into rules, in order.
std::vector<Rule> ParseRules(std::string_view rules);

namespace detail {

bool IsUUID(std::string_view s);
bool IsURL(std::string_view s);
bool IsEmail(std::string_view s);
bool OneOf(std::string_view value, std::string_view words);
size_t RuneCount(std::string_view s);
// The rule's numeric parameter; a rule that needs a number and has none is a programming fault (throws).
double NumberParam(const Rule& rule);
[[noreturn]] void UnknownRule(const Rule& rule);

using base::OptionalOf;
using base::VectorOf;

template <class M>
bool IsZero(const M& v) {
  if constexpr (std::same_as<M, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (std::same_as<M, base::Uuid>) {
    return v == base::Uuid{};
  } else if constexpr (std::same_as<M, base::Time>) {
    return v.IsZero();
  } else if constexpr (std::same_as<M, base::json::RawJson>) {
    return v.empty();
  } else if constexpr (OptionalOf<M>::value) {
    return !v.has_value();
  } else if constexpr (VectorOf<M>::value) {
    return v.empty();
  } else if constexpr (base::json::Record<M>) {
    bool zero = true;
    base::json::ForEachField(v, [&](const auto&, const auto& member) { zero = zero && IsZero(member); });
    return zero;
  } else {
    return false;
  }
}

// Whether the sibling field of that declared name is zero; a name that no field has counts as zero.
template <class Rec>
bool SiblingIsZero(const Rec& rec, std::string_view name) {
  bool zero = true;
  base::json::ForEachField(rec, [&](const auto& field, const auto& member) {
    if (field.name == name) zero = IsZero(member);
  });
  return zero;
}

// A rule that looks at the value itself (not at its presence or its siblings).
template <class M>
bool Passes(const M& v, const Rule& rule) {
  const std::string_view tag = rule.tag;
  if constexpr (OptionalOf<M>::value) {
    if (!v) return false;
    return Passes(*v, rule);
  } else if constexpr (std::same_as<M, std::string>) {
    if (tag == "uuid") return IsUUID(v);
    if (tag == "url") return IsURL(v);
    if (tag == "email") return IsEmail(v);
    if (tag == "oneof") return OneOf(v, rule.param);
    if (tag == "min") return static_cast<double>(RuneCount(v)) >= NumberParam(rule);
    if (tag == "max") return static_cast<double>(RuneCount(v)) <= NumberParam(rule);
  } else if constexpr (std::is_arithmetic_v<M> && !std::same_as<M, bool>) {
    if (tag == "min") return static_cast<double>(v) >= NumberParam(rule);
    if (tag == "max") return static_cast<double>(v) <= NumberParam(rule);
    if (tag == "oneof") return OneOf(std::to_string(v), rule.param);
    if (tag == "uuid" || tag == "url" || tag == "email") return false;
  } else if constexpr (VectorOf<M>::value) {
    if (tag == "min") return static_cast<double>(v.size()) >= NumberParam(rule);
    if (tag == "max") return static_cast<double>(v.size()) <= NumberParam(rule);
    if (tag == "uuid" || tag == "url" || tag == "email" || tag == "oneof") return false;
  } else {
    if (tag == "uuid" || tag == "url" || tag == "email" || tag == "oneof" || tag == "min" || tag == "max") return true;
  }
  UnknownRule(rule);
}

class Collector {
 public:
  void Add(const std::string& path, const std::string& field, const Rule& rule);
  std::vector<FieldError> Take() { return std::move(errors_); }

 private:
  std::vector<FieldError> errors_;
};

template <class T>
void CheckRecord(const T& rec, const std::string& path, Collector& out);

template <class Rec, class M>
void CheckValue(const Rec& rec, const M& v, std::span<const Rule> rules, const std::string& path,
                const std::string& field, Collector& out) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (rule.tag == "dive") {
      auto each = [&](const auto& list) {
        for (size_t k = 0; k < list.size(); ++k) {
          const std::string index = "[" + std::to_string(k) + "]";
          CheckValue(rec, list[k], rules.subspan(i + 1), path + index, field + index, out);
        }
      };
      if constexpr (VectorOf<M>::value) {
        each(v);
      } else if constexpr (OptionalOf<M>::value) {
        if constexpr (VectorOf<typename OptionalOf<M>::type>::value) {
          if (v) each(*v);
        }
      }
      return;
    }
    if (rule.tag == "omitempty") {
      if (IsZero(v)) return;
    } else if (rule.tag == "required") {
      if (IsZero(v)) return out.Add(path, field, rule);
    } else if (rule.tag == "required_without") {
      if (IsZero(v)) {
        if (SiblingIsZero(rec, rule.param)) out.Add(path, field, rule);
        return;  // not required, and empty: nothing else to check
      }
    } else if (rule.tag == "excluded_with") {
      if (!IsZero(v) && !SiblingIsZero(rec, rule.param)) return out.Add(path, field, rule);
    } else if (!Passes(v, rule)) {
      return out.Add(path, field, rule);
    }
  }
  if constexpr (base::json::Record<M>) {
    CheckRecord(v, path, out);
  } else if constexpr (OptionalOf<M>::value) {
    if constexpr (base::json::Record<typename OptionalOf<M>::type>) {
      if (v) CheckRecord(*v, path, out);
    }
  }
}

template <class T>
void CheckRecord(const T& rec, const std::string& path, Collector& out) {
  base::json::ForEachField(rec, [&](const auto& field, const auto& member) {
    const std::vector<Rule> rules = ParseRules(field.rules);
    const std::string name(field.name);
    CheckValue(rec, member, rules, path + "." + name, name, out);
  });
}

}  // namespace detail

// Every failing field of the record, in the validator's order.
template <base::json::Record T>
std::vector<FieldError> Check(const T& record) {
  detail::Collector out;
  detail::CheckRecord(record, std::string(base::TypeName<T>()), out);
  return out.Take();
}

// An AppError with the code, the message "validation failed" and the failures as details; nothing when all pass.
base::Status FailuresToError(std::vector<FieldError> failures, const ErrorCode& code);

template <base::json::Record T>
base::Status ValidateWithCode(const T& record, const ErrorCode& code) {
  return FailuresToError(Check(record), code);
}

template <base::json::Record T>
base::Status Validate(const T& record) {
  return ValidateWithCode(record, "VALIDATION_FAILED");
}

// The struct validator's report for a configuration record: one line per failure, joined by line feeds.
std::string Report(const std::vector<FieldError>& failures);

}  // namespace tolm::gateway::core::validation

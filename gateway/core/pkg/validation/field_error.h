// One failed validation rule, as the "details" of a VALIDATION_FAILED answer list it.
#pragma once

#include <string>
#include <tuple>

#include "base/json/record.h"

namespace tolm::gateway::core::validation {

struct FieldError {
  std::string Field;    // declared field name; "Options[1]" for a list element
  std::string Tag;      // the rule that failed
  std::string Value;    // the rule's parameter as written, empty when it has none
  std::string Message;  // "Key: 'Rec.Path' Error:Field validation for 'Field' failed on the 'tag' tag"

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "Field", .key = "field", .member = &FieldError::Field},
        Field{.name = "Tag", .key = "tag", .member = &FieldError::Tag},
        Field{.name = "Value", .key = "value", .member = &FieldError::Value, .omit = base::json::Omit::kEmpty},
        Field{.name = "Message", .key = "message", .member = &FieldError::Message},
    };
  }
};

}  // namespace tolm::gateway::core::validation

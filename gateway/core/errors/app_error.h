// Application errors: a code that selects the HTTP status, a message for the client and optional details.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json/raw.h"
#include "base/json/record.h"

namespace tolm::gateway::core {

// UPPER_SNAKE words such as "NOT_FOUND"; nothing checks the form.
using ErrorCode = std::string;

// Travels as the typed payload of a base::Error (see AsError), so that a search of any error chain with
// `As<AppError>()` finds it, also behind a prefix or as another error's cause. Made once, never changed.
struct AppError {
  ErrorCode Code{};
  std::string Message{};
  // Any JSON value; empty means no details. Text that is not JSON cannot be written: the answer's body stays empty.
  base::json::RawJson Details{};
  // The wrapped error: never written to the client, reachable as the next link of the chain.
  std::optional<base::Error> Cause{};

  // "CODE: message", or "CODE: message (caused by: <cause text>)".
  std::string Error() const;
  // The cause, or null.
  const base::Error* Unwrap() const { return Cause ? &*Cause : nullptr; }
  // The error value that carries this record: its text is Error() and its cause is Cause.
  base::Error AsError() const;

  // The JSON form is that of ErrorResponse; the cause is never written.
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "Code", .key = "code", .member = &AppError::Code},
        Field{.name = "Message", .key = "message", .member = &AppError::Message},
        Field{.name = "Details", .key = "details", .member = &AppError::Details, .omit = base::json::Omit::kEmpty},
    };
  }
};

// The body of every JSON error answer.
struct ErrorResponse {
  ErrorCode Code{};
  std::string Message{};
  base::json::RawJson Details{};

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "Code", .key = "code", .member = &ErrorResponse::Code},
        Field{.name = "Message", .key = "message", .member = &ErrorResponse::Message},
        Field{.name = "Details", .key = "details", .member = &ErrorResponse::Details,
              .omit = base::json::Omit::kEmpty},
    };
  }
};

// A new application error with that code and message, no details and no cause, as an error value.
base::Error NewBaseError(ErrorCode code, std::string message);
// The same with a cause, which stays reachable through the returned error's chain.
base::Error NewBaseErrorWithCause(ErrorCode code, std::string message, base::Error cause);

}  // namespace tolm::gateway::core

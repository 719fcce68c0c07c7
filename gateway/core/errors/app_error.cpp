/*
 * Turns application error records into error values, rendering the text once and handing the cause
 * on as the next link of the chain.
 */
#include "gateway/core/errors/app_error.h"

#include <utility>

namespace tolm::gateway::core {

std::string AppError::Error() const {
  std::string text = Code + ": " + Message;
  if (Cause) text.append(" (caused by: ").append(Cause->Text()).append(")");
  return text;
}

base::Error AppError::AsError() const {
  std::string text = Error();
  // Copied, because this method is const and the record inside the new error keeps its own Cause
  // for Unwrap.
  std::optional<base::Error> cause = Cause;
  return base::Error::With(*this, std::move(text), std::move(cause));
}

base::Error NewBaseError(ErrorCode code, std::string message) {
  return AppError{.Code = std::move(code), .Message = std::move(message)}.AsError();
}

base::Error NewBaseErrorWithCause(ErrorCode code, std::string message, base::Error cause) {
  return AppError{.Code = std::move(code), .Message = std::move(message), .Cause = std::move(cause)}.AsError();
}

}  // namespace tolm::gateway::core

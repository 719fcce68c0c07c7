// The kernel's own error codes. Other services add theirs to the same status table with RegisterErrorCodes.
#pragma once

#include <map>

#include "gateway/core/errors/app_error.h"

namespace tolm::gateway::core {

inline constexpr char CodeInvalidID[] = "INVALID_ID";
inline constexpr char CodeBusinessRuleViolation[] = "BUSINESS_RULE_VIOLATION";
inline constexpr char CodeInvalidEntity[] = "INVALID_ENTITY";
inline constexpr char CodeNotFound[] = "NOT_FOUND";
inline constexpr char CodeEntityConflict[] = "ENTITY_CONFLICT";
inline constexpr char CodeValidationFailed[] = "VALIDATION_FAILED";
inline constexpr char CodeUnauthorized[] = "UNAUTHORIZED";
inline constexpr char CodeForbidden[] = "FORBIDDEN";
inline constexpr char CodeBadRequest[] = "BAD_REQUEST";
inline constexpr char CodeMethodNotAllowed[] = "METHOD_NOT_ALLOWED";
inline constexpr char CodeDatabaseError[] = "DATABASE_ERROR";
inline constexpr char CodeExternalServiceError[] = "EXTERNAL_SERVICE_ERROR";
inline constexpr char CodeMissingEnvironmentVariable[] = "MISSING_ENVIRONMENT_VARIABLE";
inline constexpr char CodeOptimisticLockConflict[] = "OPTIMISTIC_LOCK_CONFLICT";

// Not one of the core codes, registered beside them by this unit (503): the answer to a request that ended before
// it was served, because its client went away or the server's stop cut it off.
inline constexpr char CodeServiceUnavailable[] = "SERVICE_UNAVAILABLE";

// Used in answers but deliberately never registered, so they answer 500.
inline constexpr char CodePanic[] = "PANIC";
inline constexpr char CodeInternalError[] = "INTERNAL_ERROR";

// The 14 core codes with their HTTP statuses.
const std::map<ErrorCode, int, std::less<>>& CoreErrorCodes();
// What the status table starts out holding: the core codes and SERVICE_UNAVAILABLE.
const std::map<ErrorCode, int, std::less<>>& KernelErrorCodes();

}  // namespace tolm::gateway::core

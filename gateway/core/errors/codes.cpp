/*
 * Holds the built-in code-to-status tables, each built on first call, so other units may use them
 * during their own static initialisation.
 */
#include "gateway/core/errors/codes.h"

namespace tolm::gateway::core {

const std::map<ErrorCode, int, std::less<>>& CoreErrorCodes() {
  static const std::map<ErrorCode, int, std::less<>> codes = {
      {CodeInvalidID, 422},
      {CodeBusinessRuleViolation, 422},
      {CodeInvalidEntity, 422},
      {CodeNotFound, 404},
      {CodeEntityConflict, 409},
      {CodeValidationFailed, 400},
      {CodeUnauthorized, 401},
      {CodeForbidden, 403},
      {CodeBadRequest, 400},
      {CodeMethodNotAllowed, 405},
      {CodeDatabaseError, 500},
      {CodeExternalServiceError, 502},
      {CodeMissingEnvironmentVariable, 500},
      {CodeOptimisticLockConflict, 409},
  };
  return codes;
}

const std::map<ErrorCode, int, std::less<>>& KernelErrorCodes() {
  static const std::map<ErrorCode, int, std::less<>> codes = [] {
    // Works on a copy, so SERVICE_UNAVAILABLE never shows up in the core table: 14 entries there,
    // 15 here.
    auto all = CoreErrorCodes();
    all.emplace(CodeServiceUnavailable, 503);
    return all;
  }();
  return codes;
}

}  // namespace tolm::gateway::core

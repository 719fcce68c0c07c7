// The API document (OpenAPI 3.0.3) written from the routes' metadata and the record field tables.
#pragma once

#include <string>
#include <vector>

#include "gateway/core/services/httprouter/controller.h"

namespace tolm::gateway::core {

// What the document is written from besides the routes: schemas no operation refers to by itself.
struct APIDocParts {
  std::vector<TypeDoc> records{};  // further record types (the wire contract's)
  std::vector<EnumDoc> enums{};    // text enumerations ("ErrorCode" among them), as "enum" with "x-enum-varnames"
  // The events of the union "ServerEvent" (discriminated by "name"), whose names also form the enumeration
  // "ServerEventName". Empty: neither is written.
  std::vector<EventDoc> server_events{};
};

// Top-level keys "openapi", "info", "paths", "components" in that order, every other object's keys sorted,
// two-space indentation, a line feed at the end.
std::string BuildOpenAPI(const std::vector<ControllerMetadata>& routes, const APIDocParts& parts = {});

}  // namespace tolm::gateway::core

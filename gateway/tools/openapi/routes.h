// Every route of the gateway as the API document describes it, module by module.
#pragma once

#include <vector>

#include "gateway/core/services/httprouter/controller.h"
#include "gateway/core/services/httprouter/openapi.h"

namespace tolm::gateway::tools {

std::vector<core::ControllerMetadata> AllRoutes();
// What the document lists besides the routes: the wire contract's records and enumerations, the records the event
// payloads name, and the stream's events.
core::APIDocParts DocumentParts();

// The text enumerations of the wire contract shared with the daemon.
std::vector<core::EnumDoc> ContractEnums();
// Every error code of the gateway with its constant's name: the channel codes in their two groups, then the core
// codes.
core::EnumDoc ErrorCodes();
// One per integration event name, with its payload record: what the event stream may send.
std::vector<core::EventDoc> ServerEvents();

}  // namespace tolm::gateway::tools

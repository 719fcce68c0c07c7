// The API document the gateway carries: written at build time from the routes' metadata and record tables, served
// unchanged at GET /api/openapi.json.
#pragma once

#include <span>
#include <string_view>

#include "base/embedded_file.h"

namespace tolm::gateway::pub {

// The generated file, compiled in ("openapi.json").
std::span<const base::EmbeddedFile> EmbeddedOpenAPI();

inline std::string_view OpenAPIJSON() { return EmbeddedOpenAPI().front().content; }

}  // namespace tolm::gateway::pub

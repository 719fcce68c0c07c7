// The daemon's error codes, as the shell recognises them in the services' output.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tolm::client {

// The value is the code's position in the alphabetical list.
enum class DaemonErrorCode : uint8_t {};

inline constexpr size_t kDaemonErrorCodeCount = 103;

// The whole text must equal a code's name exactly; otherwise the error "invalid value".
base::Result<DaemonErrorCode> ParseDaemonErrorCode(std::string_view text);
std::string_view Name(DaemonErrorCode code);

// The code the shell acts on: another process still holds the data directory's lock.
DaemonErrorCode DataDirLocked();

}  // namespace tolm::client

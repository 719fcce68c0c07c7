// The rule that turns a failure into an action the splash can offer: daemon error codes found in the reason or the
// retained output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon_error_code.h"
#include "desktop/src/lib/console_types.h"

namespace tolm::desktop::sidecars {

// The daemon error codes in a text: the pieces between colons, trimmed of white space, that are exactly a code's
// name; in order, repeats kept.
std::vector<client::DaemonErrorCode> error_codes_in(std::string_view text);

// "releaseDataDirLock" when the reason or any line names DATA_DIR_LOCKED; otherwise none.
std::optional<Remedy> remedy_of(std::string_view reason, const std::vector<std::string>& lines);

}  // namespace tolm::desktop::sidecars

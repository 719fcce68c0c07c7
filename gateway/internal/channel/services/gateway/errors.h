// Errors an implementation of the port reports for outside input it refuses; callers test for them through the
// error chain (Error::Is), so an implementation returns them as the cause of its own error.
#pragma once

#include "base/error.h"

namespace tolm::gateway::channel::gateway {

// The recipient address does not parse.
inline const base::Error& ErrInvalidRemoteID = base::Error::Sentinel("invalid remote_id");
// A media path outside the media directory, or a path when no media directory is configured.
inline const base::Error& ErrMediaPathNotAllowed = base::Error::Sentinel("media path not allowed");

}  // namespace tolm::gateway::channel::gateway

// The shell's platform layer uses the kit's file-descriptor owner.
#pragma once

#include "base/unique_fd.h"

namespace tolm::desktop::platform {
using base::UniqueFd;
}  // namespace tolm::desktop::platform

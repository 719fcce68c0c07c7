// Error values of the device store.
#pragma once

#include "base/error.h"

namespace pellix::store {

// Save of a deleted device, and every per-device store operation after Delete.
inline const base::Error ErrDeviceDeleted = base::Error::New("invalid use of deleted device");

}  // namespace pellix::store

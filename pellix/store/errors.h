// Error values of the device store.
#pragma once

#include "base/error.h"

namespace pellix::store {

// Save of a deleted device, and every per-device store operation after Delete.
inline const base::Error& ErrDeviceDeleted = base::Error::Sentinel("invalid use of deleted device");
// Saving a device without its own address, and every per-device store operation before the first save bound its store.
inline const base::Error& ErrDeviceIDMustBeSet = base::Error::Sentinel("device JID must be known before accessing database");

}  // namespace pellix::store

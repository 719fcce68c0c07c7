// The app-state codec's sentinel errors, compared by identity through any wrapping.
#pragma once

#include "base/error.h"

namespace pellix::appstate {

inline const base::Error& ErrMissingPreviousSetValueOperation =
    base::Error::Sentinel("missing value MAC of previous SET operation");
// Callers outside the codec recognise a state conflict by this text.
inline const base::Error& ErrMismatchingLTHash = base::Error::Sentinel("mismatching LTHash");
inline const base::Error& ErrMismatchingPatchMAC = base::Error::Sentinel("mismatching patch MAC");
inline const base::Error& ErrMismatchingContentMAC = base::Error::Sentinel("mismatching content MAC");
inline const base::Error& ErrMismatchingIndexMAC = base::Error::Sentinel("mismatching index MAC");
inline const base::Error& ErrKeyNotFound = base::Error::Sentinel("didn't find app state key");

}  // namespace pellix::appstate

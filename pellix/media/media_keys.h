// The keys of one blob, expanded from its media key under the label of its media type.
#pragma once

#include <string_view>

#include "pellix/util/bytes.h"

namespace pellix::media {

inline constexpr size_t mediaHMACLength = 10;

struct MediaKeys {
  Bytes iv;         // 16 bytes
  Bytes cipherKey;  // 32 bytes
  Bytes macKey;     // 32 bytes
  Bytes refKey;     // 32 bytes, not used by the media paths
};

// HKDF-SHA256 of the media key (empty salt, the media type as info) to 112 bytes, cut 16/32/32/32. An empty media
// key is allowed; the keys are then simply not used.
MediaKeys getMediaKeys(ByteView media_key, std::string_view media_type);

}  // namespace pellix::media

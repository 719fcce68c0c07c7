/*
 * Derives a blob's separate keys from one media key in a single expansion.
 */
#include "pellix/media/media_keys.h"

#include "pellix/util/hkdfutil/hkdfutil.h"

namespace pellix::media {

MediaKeys getMediaKeys(ByteView media_key, std::string_view media_type) {
  Bytes expanded = hkdfutil::SHA256(media_key, {}, AsBytes(media_type), 112);
  // The end is exclusive: part(16, 48) copies bytes 16 to 47.
  auto part = [&](size_t from, size_t to) { return Bytes(expanded.begin() + from, expanded.begin() + to); };
  return MediaKeys{part(0, 16), part(16, 48), part(48, 80), part(80, 112)};
}

}  // namespace pellix::media

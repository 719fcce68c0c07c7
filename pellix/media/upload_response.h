// What the transfers give back and take: the result of an upload, the options of a download.
#pragma once

#include <cstdint>
#include <string>

#include "pellix/util/bytes.h"

namespace pellix::media {

struct UploadResponse {
  std::string URL;         // "url" of the host's answer
  std::string DirectPath;  // "direct_path"
  std::string Handle;      // "handle"
  std::string ObjectID;    // "object_id"
  Bytes MediaKey;          // generated here
  Bytes FileEncSHA256;     // computed here
  Bytes FileSHA256;        // computed here
  uint64_t FileLength = 0;
};

struct DownloadOptions {
  // The largest blob (as transferred: ciphertext and MAC) the caller accepts; 0 accepts any size. A larger blob
  // fails with ErrMediaTooLarge, by its announced length or by what arrived.
  uint64_t MaxBytes = 0;
};

}  // namespace pellix::media

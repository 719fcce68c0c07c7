// AES-CBC over data that does not fit in memory: encryption from a reader into a writer with the media MAC appended,
// and decryption of a file in place. Both work in pieces of 32,768 bytes.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "pellix/media/file.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

inline constexpr size_t kStreamPiece = 32 * 1024;

struct StreamResult {
  Bytes FileSHA256;     // of the plaintext
  Bytes FileEncSHA256;  // of everything written: ciphertext and MAC
  uint64_t FileLength = 0;
  uint64_t BlobLength = 0;
};

// Reads the plaintext to its end, pads the last piece (PKCS#7), encrypts, feeds the IV and every ciphertext piece to
// an HMAC-SHA256 under `mac_key`, writes the pieces and then the MAC's first 10 bytes (from offset 0 when the writer
// takes positioned writes, else in sequence).
base::Result<StreamResult> EncryptStream(ByteView key, ByteView iv, ByteView mac_key, Reader& plaintext, Writer& out);

class Sha256;
class HmacSha256;

// Decrypts whole blocks in place, in pieces that stay in the cache: each piece goes to `mac` as ciphertext, then its
// plaintext to `plaintext_hash` (all but the padding, whose count is the last plaintext byte). Returns that count,
// unchecked. `data` must be a non-empty multiple of the block size.
base::Result<uint8_t> DecryptInPlace(ByteView key, ByteView iv, std::span<uint8_t> data, HmacSha256& mac,
                                     Sha256& plaintext_hash);

// Decrypts the file from its current position to its end in place, then truncates the padding off. With
// `plaintext_hash`, the plaintext left in the file is fed to it on the way (no second pass over the file).
base::Status DecryptFile(ByteView key, ByteView iv, File& file, Sha256* plaintext_hash = nullptr);

}  // namespace pellix::media

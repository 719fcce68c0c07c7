// AES in CBC mode with PKCS#7 padding, on a buffer.
#pragma once

#include <optional>

#include "base/error.h"
#include "pellix/util/bytes.h"

namespace pellix::cbcutil {

inline constexpr size_t kBlockSize = 16;

// Decrypts in place and returns the unpadded plaintext as a view of `ciphertext`. Only the last byte is read as the
// padding length, as peers produce it; the other padding bytes are not compared.
base::Result<std::span<uint8_t>> Decrypt(ByteView key, ByteView iv, std::span<uint8_t> ciphertext);

// The padded ciphertext under `iv`; without an IV a random one is drawn and put in front of the ciphertext. The result
// has ten bytes of spare capacity so that a media MAC can be appended without reallocating.
base::Result<Bytes> Encrypt(ByteView key, std::optional<ByteView> iv, ByteView plaintext);

}  // namespace pellix::cbcutil

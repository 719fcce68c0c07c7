// AES in GCM mode with the standard 12-byte nonce and 16-byte tag.
#pragma once

#include <memory>

#include "base/error.h"
#include "pellix/util/bytes.h"

namespace pellix::gcmutil {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// The text that callers (message secrets) look for to tell an authentication failure from other errors.
inline const base::Error& ErrAuthFailed = base::Error::Sentinel("cipher: message authentication failed");

// One AES-GCM key, prepared once. Not for concurrent use: each direction of a connection owns its own.
class AEAD {
 public:
  AEAD(AEAD&&) noexcept;
  AEAD& operator=(AEAD&&) noexcept;
  ~AEAD();

  // The encrypted bytes followed by the tag. A nonce of any length but 12 is refused.
  base::Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView ad);
  // The plaintext of encrypted bytes followed by their tag; ErrAuthFailed when the tag does not verify.
  base::Result<Bytes> Open(ByteView nonce, ByteView ciphertext, ByteView ad);
  // Opens in place: on success the first size-16 bytes of `data` hold the plaintext, whose length is returned.
  base::Result<size_t> OpenInPlace(ByteView nonce, std::span<uint8_t> data, ByteView ad);
  // Seal into `out`, which holds exactly plaintext + tag bytes, for callers that frame the result in a larger buffer.
  base::Status SealTo(ByteView nonce, ByteView plaintext, ByteView ad, std::span<uint8_t> out);
  // Open into `out`, which holds exactly ciphertext - tag bytes and may start where the ciphertext starts.
  base::Status OpenTo(ByteView nonce, ByteView ciphertext, ByteView ad, std::span<uint8_t> out);

 private:
  friend base::Result<AEAD> Prepare(ByteView key);
  struct Impl;
  explicit AEAD(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The AES-GCM instance of a 16-, 24- or 32-byte key.
base::Result<AEAD> Prepare(ByteView key);
base::Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView ad);
base::Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView ad);

}  // namespace pellix::gcmutil

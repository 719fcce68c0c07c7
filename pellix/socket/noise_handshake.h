// The symmetric state of the Noise XX handshake (Curve25519, AES-256-GCM, SHA-256): running hash, chaining key,
// current cipher and its counter.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "base/error.h"
#include "pellix/socket/frame_socket.h"
#include "pellix/socket/noise_socket.h"
#include "pellix/util/bytes.h"
#include "pellix/util/gcmutil/gcmutil.h"
#include "pellix/util/keys/keys.h"

namespace pellix::socket {

// The 12-byte nonce of a counter: eight zero bytes, then the counter big-endian.
std::array<uint8_t, 12> GenerateIV(uint32_t counter);

class NoiseHandshake {
 public:
  NoiseHandshake() = default;

  void Start(ByteView pattern, ByteView prologue);
  // MixHash.
  void Authenticate(ByteView data);
  Bytes Encrypt(ByteView plaintext);
  base::Result<Bytes> Decrypt(ByteView ciphertext);
  base::Status MixSharedSecretIntoKey(const keys::Key32& priv, const keys::Key32& pub);
  base::Status MixIntoKey(ByteView data);
  base::Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs, NoiseSocket::FrameHandler on_frame,
                                                    NoiseSocket::DisconnectHandler on_disconnect);

  const Bytes& Hash() const { return hash_; }
  const Bytes& Salt() const { return salt_; }
  uint32_t Counter() const { return counter_; }

 private:
  Bytes hash_;
  Bytes salt_;
  std::optional<gcmutil::AEAD> key_;
  std::atomic<uint32_t> counter_{0};
};

// HKDF-SHA256 of `input` under `salt`, read as two 32-byte keys.
std::pair<Bytes, Bytes> ExtractAndExpand(ByteView salt, ByteView input);

}  // namespace pellix::socket
